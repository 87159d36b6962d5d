#pragma once

#include "flasher/job/errors.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QIODevice;

// A file that is not a well-formed little-endian ELF file of 32 or 64 bits.
class ElfError : public FlasherError {
  public:
    explicit ElfError(const QString& message) : FlasherError(message) {}
};

// One program header: where a segment lies in the file and where it goes in memory.
struct ElfSegment {
    quint32 type = 0;
    quint32 flags = 0;
    quint64 offset = 0;  // file offset of the segment's bytes
    quint64 vaddr = 0;
    quint64 paddr = 0;
    quint64 filesz = 0;  // bytes stored in the file
    quint64 memsz = 0;   // bytes the segment occupies in memory (>= filesz for zero-filled data)
};

// A small reader for little-endian ELF files of both classes: the entry point and the program
// headers. Every offset and size read from the file is checked against the file's length, so
// a truncated or crafted file gives an ElfError, never a read outside the data.
class ElfReader {
  public:
    // Parses the headers of `data`; throws ElfError.
    explicit ElfReader(QByteArray data);
    // Reads the whole device from its start and parses it; throws ElfError.
    static ElfReader fromDevice(QIODevice& device);

    bool is64() const { return is64_; }
    quint16 machine() const { return machine_; }
    quint64 entry() const { return entry_; }
    const QList<ElfSegment>& segments() const { return segments_; }

    // The file bytes of `segment` (filesz bytes from its offset); checked at parse time.
    QByteArray segmentData(const ElfSegment& segment) const;

    // The segment type's name as the ELF format spells it ("LOAD", "GNU_STACK", ...), or its
    // value in hexadecimal for a type without a name.
    static QString segmentTypeName(quint32 type);

  private:
    QByteArray data_;
    bool is64_ = false;
    quint16 machine_ = 0;
    quint64 entry_ = 0;
    QList<ElfSegment> segments_;
};
