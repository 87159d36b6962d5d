// ELF files: the reader, then the SRAM loader against the chip model in ISP mode. Holds that
//   - every segment the reader reports lies inside the file, and its data is those bytes;
//   - the loader sends exactly the segments with the SRAM bit, a file size and an address, in
//     order, each frame inside its segment, and the chip's SRAM ends up holding them;
//   - a segment that does not fit 32-bit addresses (ElfError) or the SRAM (a refusal) stops it
//     before anything is sent.
#include "flasher/image/elfreader.h"
#include "flasher/job/errors.h"
#include "sim/k210/k210chip.h"
#include "tests/fuzz/flasherrig.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QBuffer>

namespace {

constexpr quint64 kSramBase = 0x80000000;

// The chip, with a cancel once it has refused too many frames (the loader resends forever).
class GuardedChip : public Device {
  public:
    void attach(Wire* wire) override {
        Device::attach(wire);
        chip.attach(wire);
    }
    void opened() override { chip.opened(); }
    void closed() override { chip.closed(); }
    void linesChanged(bool dtr, bool rts) override { chip.linesChanged(dtr, rts); }
    void hostRateChanged(qint32 baud) override { chip.hostRateChanged(baud); }
    void received(const QByteArray& bytes) override {
        chip.received(bytes);
        if (++packets_ > 5000 && onRunaway) onRunaway();
    }
    K210Chip chip;
    std::function<void()> onRunaway;

  private:
    int packets_ = 0;
};

enum class Outcome { Loaded, ElfRefused, SramRefused, Cancelled };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray file(reinterpret_cast<const char*>(data), int(size));
    std::optional<ElfReader> elf;
    try {
        elf.emplace(file);
    } catch (const ElfError&) {
        return 0;
    }

    QList<ElfSegment> selected;
    Outcome expected = Outcome::Loaded;
    for (const ElfSegment& s : elf->segments()) {
        // A segment without file bytes may name any offset: nothing is read there.
        FUZZ_CHECK(
            s.filesz == 0 || (s.offset <= quint64(size) && s.filesz <= quint64(size) - s.offset),
            "segment outside the file");
        FUZZ_CHECK(elf->segmentData(s) == file.mid(int(s.offset), int(s.filesz)),
                   "segment data is not the file's bytes");
        if (expected != Outcome::Loaded) continue;
        if ((s.vaddr & kSramBase) == 0 || s.filesz == 0 || s.vaddr == 0) continue;
        if (s.vaddr > 0xFFFFFFFFull || s.filesz > 0x100000000ull - s.vaddr)
            expected = Outcome::ElfRefused;
        else if (s.vaddr + s.filesz > kSramBase + K210Chip::kSramSize)
            expected = Outcome::SramRefused;
        else
            selected.append(s);
    }

    GuardedChip chip;
    FlasherRig rig(&chip);
    chip.onRunaway = [&rig] { rig.job.kill(); };
    MAIXLoader& loader = rig.open();
    chip.chip.setMode(K210Chip::Mode::Isp);  // after the open, whose line changes reset the chip
    rig.job.ISP_RECEIVE_TIMEOUT = 3;
    QBuffer device;
    device.setData(file);
    device.open(QIODevice::ReadOnly);
    Outcome got = Outcome::Loaded;
    try {
        loader.load_elf_to_sram(device);
    } catch (const CancelError&) {
        got = Outcome::Cancelled;
    } catch (const ElfError&) {
        got = Outcome::ElfRefused;
    } catch (const FlasherError&) {
        got = Outcome::SramRefused;
    }
    FUZZ_CHECK(got == expected, "outcome %d, expected %d", int(got), int(expected));

    const QList<K210Chip::Request> writes = chip.chip.requests(0xC3);
    if (expected != Outcome::Loaded) {
        FUZZ_CHECK(writes.isEmpty(), "%d frames sent before the refusal", int(writes.size()));
        return 0;
    }
    // Frames of the accepted segments, in order, each inside its segment.
    int w = 0;
    for (const ElfSegment& s : selected) {
        for (quint64 at = s.vaddr; at < s.vaddr + s.filesz; at += 1024, ++w) {
            FUZZ_CHECK(w < writes.size(), "a frame of segment 0x%llx is missing",
                       (unsigned long long)s.vaddr);
            FUZZ_CHECK(writes[w].address == at, "frame at 0x%x, expected 0x%llx", writes[w].address,
                       (unsigned long long)at);
        }
    }
    if (expected == Outcome::Loaded) {
        FUZZ_CHECK(w == writes.size(), "%d frames more than the segments hold",
                   int(writes.size() - w));
        // The chip holds every segment that no later one overwrote.
        for (int i = 0; i < selected.size(); ++i) {
            const ElfSegment& s = selected[i];
            bool overwritten = false;
            for (int j = i + 1; j < selected.size(); ++j)
                overwritten |= selected[j].vaddr < s.vaddr + s.filesz &&
                               s.vaddr < selected[j].vaddr + selected[j].filesz;
            if (!overwritten)
                FUZZ_CHECK(
                    chip.chip.sram(quint32(s.vaddr), qint64(s.filesz)) == elf->segmentData(s),
                    "SRAM at 0x%llx differs", (unsigned long long)s.vaddr);
        }
    }
    return 0;
}
