#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class BoardLink;
class Notices;
class PortLister;
class UpdateControl;
struct BoardState;
struct HubTiming;
struct StreamClient;

// The board watcher: once a second it lists the serial ports; a port with the board's USB
// identity is connected while no board is, and the connected board's port going away
// disconnects it. Timer-driven on the GUI thread; the board link's work runs as jobs on its
// own thread, and the next pass waits for them.
class BoardWatcher : public QObject {
    Q_OBJECT
  public:
    // What the watcher uses: it writes the board's state, tells the current client and the
    // user about the board, starts and stops it through the board link, and reports each start
    // to the firmware update.
    struct Parts {
        BoardState& board;
        const StreamClient& client;
        Notices& notices;
        BoardLink& link;
        PortLister& lister;
        UpdateControl& updates;
        const HubTiming& timing;
    };
    explicit BoardWatcher(Parts parts);

    // Starts the task: logs its start line; the first pass runs at once.
    void serial_connector();
    // Ends the task: clears the board's port and logs the end line. The link is left alone.
    void cancel();
    // The connect steps for `port` (the pass continues when the board link is done).
    void connect_serial(const QString& port);
    // The disconnect steps for the connected board.
    void disconnect_serial();
    // What the tray's tooltip adds while no board adapter is listed (empty where the
    // platform needs no advice).
    static const QString& no_adapter_hint();

  private:
    void pass();
    void nextPass(int ms);
    // Adds the hint to the tray's tooltip while no port with the board's USB identity is
    // listed, and takes it off again once one is.
    void showAdapterHint(bool adapterPresent);
    // Tells the user that `port` is not open to them, and how to change that.
    void tellAccessDenied(const QString& port);

    BoardState& board_;
    const StreamClient& client_;
    Notices& notices_;
    BoardLink& link_;
    PortLister& lister_;
    UpdateControl& updates_;
    const HubTiming& timing_;
    QTimer timer_;
    bool running_ = false;
};
