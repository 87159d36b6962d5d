#include "framerelay.h"

#include "bridge/board/boardlink.h"
#include "bridge/hub/boardstate.h"
#include "bridge/hub/hubtiming.h"
#include "bridge/hub/streamclient.h"
#include "bridge/server/wsconnection.h"
#include "serial/logline.h"

#include <optional>

FrameRelay::FrameRelay(Parts parts)
    : board_(parts.board), client_(parts.client), link_(parts.link), timing_(parts.timing) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &FrameRelay::pass);
}

void FrameRelay::serial_streamer() {
    logline::write(QStringLiteral("[ZorviServer] >SerialStreamer< start"));
    running_ = true;
    nextPass(0);
}

void FrameRelay::cancel() {
    if (!running_) return;
    running_ = false;
    timer_.stop();
    logline::write(QStringLiteral("[ZorviServer] >SerialStreamer< end"));
}

void FrameRelay::nextPass(int ms) {
    if (running_) timer_.start(ms);
}

void FrameRelay::pass() {
    if (!running_) return;
    const HubTiming& t = timing_;
    WsConnection* client = client_.ws_stream;
    if (!client || !board_.serial_port || !board_.camera || board_.updating_firmware) {
        nextPass(t.idleMs);
        return;
    }
    if (client->pendingBytes() > t.sendBound) {
        // The client has not taken the last frame yet: capturing now would only pile frames up
        // in the bridge.
        nextPass(t.backlogPollMs);
        return;
    }
    ++captures_;
    // The message is built on the link's thread, next to the pixels, so the GUI thread only
    // hands it over.
    link_.post<std::optional<QByteArray>>(
        this,
        [](ZorviStreamer& s) -> std::optional<QByteArray> {
            if (!s.fb_dump()) return std::nullopt;
            // The link keeps its frame as the finished message (0xAB 0xCD, then the RGBA
            // pixels of get_frame()), shared rather than copied.
            return s.frame_message();
        },
        [this](std::optional<QByteArray> message) {
            if (!running_) return;
            const HubTiming& t = timing_;
            if (!message) {
                nextPass(t.noFrameMs);
                return;
            }
            // The frame goes to whoever is the current stream client now.
            WsConnection* target = client_.ws_stream;
            if (!target) {
                nextPass(t.frameWaitMs);
                return;
            }
            try {
                target->sendBinary(*message);
            } catch (const std::exception&) {
                nextPass(t.errorMs);
                return;
            }
            ++framesSent_;
            nextPass(t.frameWaitMs);
        },
        [this](const QString&) {
            if (running_) nextPass(timing_.errorMs);
        });
}
