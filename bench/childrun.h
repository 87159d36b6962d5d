#pragma once

// Runs a program as a benchmark's child: its output discarded, its wall time, exit status, peak
// memory and processor time taken from wait4. POSIX only, as the benchmarks are.

#include <QByteArray>
#include <QElapsedTimer>
#include <QStringList>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace benchutil {

struct ChildRun {
    int status = -1;  // exit status; -1 when the child could not start or did not exit
    double seconds = 0;
    long maxRssKiB = 0;
    double cpuSeconds = 0;  // user + system time of the child
};

// Starts `program` with `args`, its standard output to /dev/null, and waits for it.
inline ChildRun runChild(const char* program, const QStringList& args) {
    std::vector<QByteArray> storage{QByteArray(program)};
    for (const QString& a : args) storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    QElapsedTimer t;
    t.start();
    pid_t pid = 0;
    ChildRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = t.nsecsElapsed() / 1e9;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.maxRssKiB = usage.ru_maxrss;
    run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

}  // namespace benchutil
