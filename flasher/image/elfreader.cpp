/*
 * Parses the header and program headers of a little-endian ELF file held in memory. The
 * constructor does all the parsing and checks in stages, each proving that the bytes the next one
 * reads exist, so a constructed reader has a complete segment list. segmentData later copies a
 * segment's bytes out of the same array. Both file classes end up in the same 64-bit fields, so
 * callers need not tell them apart.
 */
#include "flasher/image/elfreader.h"

#include <QIODevice>
#include <QtEndian>

namespace {

constexpr int kIdentSize = 16;
constexpr int kHeader32 = 52;
constexpr int kHeader64 = 64;
constexpr int kPhdr32 = 32;
constexpr int kPhdr64 = 56;
// This count is the format's escape value: the real number is then stored in a section header,
// which this reader does not parse.
constexpr quint16 kPnXnum = 0xFFFF;

// Little-endian field reads at offsets the caller has already checked against the size.
class Fields {
  public:
    // Only a pointer is kept, so the array must outlive this object and stay unmodified while it
    // is in use.
    explicit Fields(const QByteArray& d) : p_(reinterpret_cast<const uchar*>(d.constData())) {}
    quint16 u16(quint64 at) const { return qFromLittleEndian<quint16>(p_ + at); }
    quint32 u32(quint64 at) const { return qFromLittleEndian<quint32>(p_ + at); }
    quint64 u64(quint64 at) const { return qFromLittleEndian<quint64>(p_ + at); }

  private:
    const uchar* p_;
};

QString hex(quint64 v) {
    return QStringLiteral("0x") + QString::number(v, 16);
}

}  // namespace

ElfReader::ElfReader(QByteArray data) : data_(std::move(data)) {
    const quint64 size = quint64(data_.size());
    // The literal is split because a hex escape takes every hex digit that follows: in one piece,
    // the E of "ELF" would become part of the escape.
    if (size < 4 || !data_.startsWith("\x7f"
                                      "ELF"))
        throw ElfError(QStringLiteral("Not an ELF file"));
    // The class and byte-order marks at offsets 4 and 5 lie inside these 16 bytes, and the class
    // decides how long the full header must be.
    if (size < kIdentSize) throw ElfError(QStringLiteral("ELF file truncated in its header"));
    const char cls = data_.at(4);
    if (cls != 1 && cls != 2)
        throw ElfError(QStringLiteral("ELF file of unknown class %1").arg(int(uchar(cls))));
    is64_ = cls == 2;
    if (data_.at(5) != 1) throw ElfError(QStringLiteral("ELF file is not little-endian"));
    if (size < quint64(is64_ ? kHeader64 : kHeader32))
        throw ElfError(QStringLiteral("ELF file truncated in its header"));

    const Fields f(data_);
    machine_ = f.u16(18);
    quint64 phoff = 0;
    quint16 phentsize = 0;
    quint16 phnum = 0;
    // The entry point and table offset are eight bytes wide in the 64-bit class and four in the
    // other, which shifts the fields after them.
    if (is64_) {
        entry_ = f.u64(24);
        phoff = f.u64(32);
        phentsize = f.u16(54);
        phnum = f.u16(56);
    } else {
        entry_ = f.u32(24);
        phoff = f.u32(28);
        phentsize = f.u16(42);
        phnum = f.u16(44);
    }
    if (phnum == kPnXnum)
        throw ElfError(QStringLiteral("ELF file with an extended program header count"));
    // A file without program headers is accepted with an empty segment list; its table offset and
    // entry size are not looked at.
    if (phnum == 0) return;
    // Larger entries are allowed: the loop steps by phentsize and reads just the fields it knows
    // at the start of each.
    if (phentsize < (is64_ ? kPhdr64 : kPhdr32))
        throw ElfError(QStringLiteral("ELF program header size %1 is too small").arg(phentsize));
    // phnum * phentsize is at most 0xFFFE * 0xFFFF, so only the addition can overflow.
    const quint64 tableSize = quint64(phnum) * phentsize;
    // Subtracting from size avoids an overflowing sum. In a 100-byte file, one 32-byte entry at
    // offset 52 fits in the remaining 48 bytes; at offset 80 just 20 remain and it is refused.
    if (phoff > size || tableSize > size - phoff)
        throw ElfError(QStringLiteral("ELF program header table at %1 (%2 bytes) lies beyond "
                                      "the end of the file (%3 bytes)")
                           .arg(hex(phoff))
                           .arg(tableSize)
                           .arg(size));

    for (quint16 i = 0; i < phnum; ++i) {
        // The table check above covers each entry. With phoff 52 and phentsize 32, entry 2 starts
        // at 116.
        const quint64 at = phoff + quint64(i) * phentsize;
        ElfSegment s;
        s.type = f.u32(at);
        // The two classes order their fields differently: flags come second in the 64-bit entry
        // but after memsz in the 32-bit one.
        if (is64_) {
            s.flags = f.u32(at + 4);
            s.offset = f.u64(at + 8);
            s.vaddr = f.u64(at + 16);
            s.paddr = f.u64(at + 24);
            s.filesz = f.u64(at + 32);
            s.memsz = f.u64(at + 40);
        } else {
            s.offset = f.u32(at + 4);
            s.vaddr = f.u32(at + 8);
            s.paddr = f.u32(at + 12);
            s.filesz = f.u32(at + 16);
            s.memsz = f.u32(at + 20);
            s.flags = f.u32(at + 24);
        }
        // A segment with no file bytes, such as purely zero-filled memory, may carry any offset
        // because nothing is read from it. memsz is not checked against the file, since it
        // describes memory.
        if (s.filesz != 0 && (s.offset > size || s.filesz > size - s.offset))
            throw ElfError(QStringLiteral("ELF segment %1 at file offset %2 (%3 bytes) lies "
                                          "beyond the end of the file (%4 bytes)")
                               .arg(i)
                               .arg(hex(s.offset))
                               .arg(s.filesz)
                               .arg(size));
        segments_.append(s);
    }
}

ElfReader ElfReader::fromDevice(QIODevice& device) {
    // A sequential device cannot seek, so it is read from wherever it stands.
    if (!device.isSequential() && !device.seek(0))
        throw ElfError(QStringLiteral("Cannot read the ELF file: %1").arg(device.errorString()));
    return ElfReader(device.readAll());
}

QByteArray ElfReader::segmentData(const ElfSegment& segment) const {
    if (segment.filesz == 0) return {};
    const quint64 size = quint64(data_.size());
    // The check is repeated because ElfSegment is a plain struct that a caller can fill in or
    // change. It also guarantees that both values fit the signed casts below.
    if (segment.offset > size || segment.filesz > size - segment.offset)
        throw ElfError(QStringLiteral("ELF segment lies beyond the end of the file"));
    return data_.mid(qsizetype(segment.offset), qsizetype(segment.filesz));
}

QString ElfReader::segmentTypeName(quint32 type) {
    switch (type) {
        case 0:
            return QStringLiteral("NULL");
        case 1:
            return QStringLiteral("LOAD");
        case 2:
            return QStringLiteral("DYNAMIC");
        case 3:
            return QStringLiteral("INTERP");
        case 4:
            return QStringLiteral("NOTE");
        case 5:
            return QStringLiteral("SHLIB");
        case 6:
            return QStringLiteral("PHDR");
        case 7:
            return QStringLiteral("TLS");
        case 0x6474e550:
            return QStringLiteral("GNU_EH_FRAME");
        case 0x6474e551:
            return QStringLiteral("GNU_STACK");
        case 0x6474e552:
            return QStringLiteral("GNU_RELRO");
        case 0x6474e553:
            return QStringLiteral("GNU_PROPERTY");
        case 0x70000003:
            return QStringLiteral("RISCV_ATTRIBUTES");
        default:
            // A type not listed keeps its number: 0x70000001 comes back as "0x70000001".
            return hex(type);
    }
}
