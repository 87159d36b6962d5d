#pragma once

#include <QObject>
#include <QTimer>

class BoardLink;
struct BoardState;
struct HubTiming;
struct StreamClient;

// The frame relay: while there is a current stream client, a board is connected and the camera
// flag is on, it captures the board's frame on the link's thread and sends it to the client as
// one binary message (0xAB 0xCD, then RGBA pixels), then waits 1/FPS seconds. Timer-driven on
// the GUI thread. It starts no capture while the client still holds more than a small amount of
// the previous frame, so a client that reads slowly cannot make the bridge's memory grow.
class FrameRelay : public QObject {
    Q_OBJECT
  public:
    // What the relay uses: it only reads the board's state and the current client, and
    // captures through the board link.
    struct Parts {
        const BoardState& board;
        const StreamClient& client;
        BoardLink& link;
        const HubTiming& timing;
    };
    explicit FrameRelay(Parts parts);

    // Starts the task: logs its start line; the first pass runs at once.
    void serial_streamer();
    // Ends the task and logs its end line; a capture under way is dropped when it returns.
    void cancel();

    // Captures asked of the board so far.
    int captures() const { return captures_; }
    // Frame messages handed to a client so far.
    int framesSent() const { return framesSent_; }

  private:
    void pass();
    void nextPass(int ms);

    const BoardState& board_;
    const StreamClient& client_;
    BoardLink& link_;
    const HubTiming& timing_;
    QTimer timer_;
    bool running_ = false;
    int captures_ = 0;
    int framesSent_ = 0;
};
