#pragma once

#include "flasher/job/multiboard.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdio>

// Shows the jobs of several boards on one console. On a terminal every board has one line that
// is rewritten in place with its latest news (log line or progress); otherwise each event is a
// plain line of its own, led by the board's port. A summary table ends the run.
class BoardsView {
  public:
    // `live`: rewrite lines in place (standard output is a terminal); `columns`: its width.
    BoardsView(const QStringList& ports, bool live, int columns, FILE* out = stdout);
    // The events to hand to run_boards().
    BoardEvents events();
    // The table of ports, flash ids, results and times, and the count of boards done.
    void summary(const QList<BoardOutcome>& outcomes);

  private:
    void show(int board, const QString& text);
    void write(const QString& text);

    QStringList ports_;
    QStringList status_;
    QList<qint64> shownDecile_;
    bool live_;
    bool drawn_ = false;
    int columns_;
    int portWidth_ = 0;
    FILE* out_;
};

// The command line's several-board run: the job of `args` on every port it names (repeated -p,
// "-p all"), shown on standard output; returns the exit status: 0 when every board's job
// succeeded, else the highest status of a board (1, or 2 when a board's stub cannot serve the
// job, or when its job was refused before the port opened), 1 also when "-p all" finds no
// board; 2 before any job for a malformed network port name or one board named twice.
// `cancel` (when given) stops the boards' jobs from another thread.
int run_boards_from_command_line(const JobArgs& args, BoardsCancel* cancel = nullptr);
