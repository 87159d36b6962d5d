#pragma once

// What the in-process flasher benchmarks share: the workload made ready, the chip model plugged
// in on a paced line, and the text of the job's log lines.

#include "bench/flasher_fast/picolibc.h"
#include "flasher/job/burnlet.h"
#include "serial/fakeport.h"
#include "sim/k210/k210chip.h"

#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>

namespace pacedjob {

// The picolibc workload made in `dir`; empty, with the reason printed, when less than the whole
// of it could be made.
inline QByteArray workload(const QTemporaryDir& dir) {
    const QByteArray bytes = picolibc::picolibcWorkload(dir);
    if (bytes.size() < picolibc::kWorkload) {
        std::printf("workload: only %lld bytes of picolibc code and data found\n",
                    (long long)bytes.size());
        return {};
    }
    return bytes;
}

// Plugs `chip` into `bus` as COM3 behind an FTDI adapter, on a line paced at the rate the host
// sets, so that every byte costs its line time.
inline void plugPaced(FakeSerialBus& bus, K210Chip& chip) {
    FakeLineOptions paced;
    paced.paced = true;
    bus.plug(PortInfo{"COM3", "USB Serial", usbHwid(0x0403, 0x6010), 0x0403, 0x6010}, &chip, paced);
}

// A log line's text as the user reads it: its pieces joined by spaces.
inline QString lineText(const LogPieces& pieces) {
    QStringList texts;
    for (const auto& p : pieces) texts << p.text();
    return texts.join(' ');
}

}  // namespace pacedjob
