#pragma once

#include "flasher/job/burnlet.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <vector>

// How one board's job ended.
struct BoardOutcome {
    QString port;
    QString flashId;     // the JEDEC id the stub reported ("EF 40 18"), empty when none
    int status = 0;      // as the command line would end: 0 done, 1 failed, 2 needs the stub
    QString message;     // the failure's text; empty when it succeeded
    double seconds = 0;  // from start to end of its job
    // For a job that ended with a write or an erase unfinished: Burnlet::damage_text() (where
    // the flash stopped changing); empty otherwise.
    QString damage;
};

// What the boards' jobs report while they run. Calls come from the boards' threads, one at a
// time (run_boards holds a lock around them); `board` is the index into the port list.
struct BoardEvents {
    // A log line of the board's job, its pieces joined as standard output would show them.
    std::function<void(int board, const QString& line)> line;
    // A progress report: kind ("ISP", "BIN", ...), frames done, frame count, speed text.
    std::function<void(int board, const QString& kind, qint64 iteration, qint64 total,
                       const QString& suffix)>
        progress;
    // The board's job has ended.
    std::function<void(int board, const BoardOutcome& outcome)> finished;
};

// Cancels the jobs of a run_boards() call from another thread (Ctrl-C): each board's job ends
// with "Cancel", its port closed, and a board whose job has not begun yet does not begin.
class BoardsCancel {
  public:
    // True while the jobs of the run have not all ended.
    bool anyRunning() const;
    // Asks every board's job to stop; safe from any thread.
    void cancelAll();
    // True once cancelAll() was called.
    bool cancelled() const;

  private:
    friend class BoardsRun;
    mutable std::mutex mutex_;
    std::vector<Burnlet*> jobs_;
    int running_ = 0;
    bool cancelled_ = false;
};

// Runs the command-line job `args` on every port of `ports` at once, each board on a thread of
// its own with its own Burnlet and port; a board that fails or goes away does not stop the
// others, and no board opens a serial terminal (`terminal` is ignored). `cancel`, when given,
// can stop them all. Returns one outcome per port, in the order given. `factory`, `lister` and
// `clock` are the seams every board's job uses (a virtual clock cannot serve several threads
// that each advance it).
QList<BoardOutcome> run_boards(const JobArgs& args, const QStringList& ports,
                               const BoardEvents& events, BoardsCancel* cancel = nullptr,
                               PortFactory& factory = SystemPorts::instance(),
                               PortLister& lister = SystemPorts::instance(),
                               Clock& clock = SteadyClock::instance());

// The ports "-p all" stands for: every listed port whose USB vendor id is one of the known
// board adapters, in name order.
QStringList all_board_ports(const QList<PortInfo>& ports);

// The ports a command line names: -p and every further -p, in order, with "all" replaced by
// all_board_ports() of `lister` (a port named twice counts once).
QStringList boards_of(const JobArgs& args, PortLister& lister = SystemPorts::instance());
