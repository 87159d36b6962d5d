#pragma once

#include "flasher/job/burnlet.h"
#include "zc_version.h"

#include <QString>
#include <QStringList>

// What the command line asks for: a job to run, or an immediate end (help, version, a
// malformed line) with the texts to print and the exit status.
struct CommandLine {
    bool runJob = false;
    JobArgs options;  // the job options as the user gave them
    int status = 0;  // exit status when runJob is false
    QString stdOut;  // printed on standard output when runJob is false
    QString stdErr;  // printed on standard error when runJob is false
};

// The flasher's version text.
inline const QString BURNLET_VERSION = QStringLiteral(ZC_VERSION);

// Parses `arguments` (arguments[0] is the program name) with unique-prefix long options.
// Never prints and never exits; help and version come back as texts with status 0, a malformed
// line as usage plus the reason with status 2.
CommandLine parse_command_line(const QStringList& arguments);

// The usage and option help text.
QString command_line_help(const QString& program);
