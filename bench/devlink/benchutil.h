/*
 * Supplies the link benchmarks with a clock that changes from virtual to real time, frames in the
 * board model's pixel formats, a device that replays one frame, and small measuring helpers. The
 * clock's state sits behind one mutex, so threads sharing it see a consistent mode and time. A
 * frame built by frameBytes() can be given to ReplayDevice, which then answers requests with no
 * rendering or encoding of its own.
 */
#pragma once

// Helpers shared by the link's benchmark programs.

#include "serial/clock.h"
#include "serial/device.h"
#include "sim/board/maixpyboard.h"

#include <QByteArray>
#include <QFile>
#include <QtEndian>

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// Virtual until switchToSteady(), then real time continuing from where virtual time stood: a
// link can be started in no time and then measured on the wall clock.
class HybridClock : public Clock {
  public:
    double now() const override {
        std::lock_guard lock(mutex_);
        return steady_ ? base_ + (SteadyClock::instance().now() - steadyStart_) : base_;
    }
    void sleepFor(double seconds) override {
        if (seconds <= 0) return;
        bool steady;
        {
            std::lock_guard lock(mutex_);
            steady = steady_;
            if (!steady) base_ += seconds;
        }
        // The real sleep happens after the lock is released; holding it would block now() in other
        // threads for the whole wait.
        if (steady) SteadyClock::instance().sleepFor(seconds);
    }
    bool isVirtual() const override {
        std::lock_guard lock(mutex_);
        return !steady_;
    }
    // Call once: a second call moves steadyStart_ but not base_, so now() would jump back to
    // base_.
    void switchToSteady() {
        std::lock_guard lock(mutex_);
        steady_ = true;
        steadyStart_ = SteadyClock::instance().now();
    }

  private:
    mutable std::mutex mutex_;
    bool steady_ = false;
    double base_ = 1000.0;
    double steadyStart_ = 0;
};

// Resident set size of this process in kilobytes.
inline long rssKb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// The frame bytes the board model serves for picture `index` in `format`.
inline QByteArray frameBytes(FrameFormat format, quint32 index, int quality = 92) {
    const QByteArray rgb = MaixPyBoard::testPattern(index);
    const auto* src = reinterpret_cast<const quint8*>(rgb.constData());
    const int pixels = MaixPyBoard::kWidth * MaixPyBoard::kHeight;
    QByteArray out;
    if (format == FrameFormat::Gray) {
        out.resize(pixels);
        // The weights add up to 256, so the shift by 8 keeps the range: white (255, 255, 255)
        // stays 255.
        for (int i = 0; i < pixels; ++i, src += 3)
            out[i] = char((77 * src[0] + 150 * src[1] + 29 * src[2]) >> 8);
    } else if (format == FrameFormat::Rgb565) {
        out.resize(pixels * 2);
        for (int i = 0; i < pixels; ++i, src += 3) {
            const unsigned v =
                unsigned(src[0] >> 3) << 11 | unsigned(src[1] >> 2) << 5 | src[2] >> 3;
            // High byte first: pure red packs to 0xF800 and is stored as F8 00.
            out[2 * i] = char(v >> 8);
            out[2 * i + 1] = char(v & 0xFF);
        }
    } else {
        tjhandle tj = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, src, MaixPyBoard::kWidth, 0, MaixPyBoard::kHeight, TJPF_RGB, &jpeg, &size,
                    TJSAMP_420, quality, 0);
        // Copies the data, since tjFree releases the buffer that tjCompress2 allocated.
        out = QByteArray(reinterpret_cast<const char*>(jpeg), int(size));
        tjFree(jpeg);
        tjDestroy(tj);
    }
    return out;
}

inline const char* formatName(FrameFormat f) {
    return f == FrameFormat::Gray ? "gray" : f == FrameFormat::Rgb565 ? "rgb565" : "jpeg";
}

inline double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
    return v.empty() ? 0 : v[v.size() / 2];
}

// Answers the frame-size and frame-dump requests with one prepared frame.
class ReplayDevice : public Device {
  public:
    ReplayDevice(QByteArray frame, quint32 pixelWord)
        : frame_(std::move(frame)), word_(pixelWord) {}
    void received(const QByteArray& bytes) override {
        if (bytes.size() < 6 || bytes[0] != 0x30) return;
        if (quint8(bytes[1]) == 0x81) {
            QByteArray r(12, '\0');
            qToLittleEndian<quint32>(MaixPyBoard::kWidth, r.data());
            qToLittleEndian<quint32>(MaixPyBoard::kHeight, r.data() + 4);
            // A pixelWord of 0 makes the third word the frame's size in bytes; other values are
            // sent as given.
            qToLittleEndian<quint32>(word_ ? word_ : quint32(frame_.size()), r.data() + 8);
            wire()->send(r);
        } else if (quint8(bytes[1]) == 0x82) {
            wire()->send(frame_);
        }
    }

  private:
    QByteArray frame_;
    quint32 word_;
};

}  // namespace bench
