// Firmware packages: the whole flow from a ZIP file to flash writes on the chip model, and the
// pieces it is made of (member names, the flash-list reader, integers with a base). Holds that
//   - a package is flashed or refused with a FlasherError, and leaves nothing behind: its
//     temporary folder is gone and no member was written outside it;
//   - a member path is empty or a clean path inside the folder;
//   - the flash-list reader takes every text that is valid JSON, and refuses others with
//     PackageError and an offset inside the text;
//   - an accepted integer prints back as the digits it was written with.
#include "flasher/image/package.h"
#include "sim/k210/k210chip.h"
#include "tests/fuzz/flasherrig.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <zip.h>
#include <deque>

namespace {

QString text(FuzzedDataProvider& in, size_t max) {
    return QString::fromUtf8(QByteArray::fromStdString(in.ConsumeRandomLengthString(max)));
}

const char* const kNames[] = {"flash-list.json", "firmware.bin",  "a/b.bin", "../up.bin",
                              "a/../../up.bin",  "/abs.bin",      "c:x.bin", "dir/",
                              "..\\win.bin",     "./firmware.bin"};

// Builds a well-formed archive of fuzzed members (stored, so sizes and CRCs are right and the
// fuzzer reaches the flash list and the members).
bool writeArchive(FuzzedDataProvider& in, const QString& path) {
    int error = 0;
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) return false;
    std::deque<std::string> keep;  // zip_source_buffer reads them at zip_close: must not move
    if (in.ConsumeBool()) {
        const std::string address = in.ConsumeRandomLengthString(24);
        const std::string bin = in.ConsumeBool() ? std::string(in.PickValueInArray(kNames))
                                                 : in.ConsumeRandomLengthString(24);
        keep.push_back("{\n  \"version\": \"0.1.0\",\n  \"files\": [\n    {\n      \"address\": " +
                       address + ",\n      \"bin\": \"" + bin + "\",\n      \"sha256Prefix\": " +
                       (in.ConsumeBool() ? "true" : "false") + "\n    }\n  ]\n}\n");
    } else {
        keep.push_back(in.ConsumeRandomLengthString(600));
    }
    zip_source_t* list = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_file_add(z, "flash-list.json", list, ZIP_FL_OVERWRITE);
    const int members = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < members; ++i) {
        const std::string name = in.ConsumeBool() ? std::string(in.PickValueInArray(kNames))
                                                  : in.ConsumeRandomLengthString(40);
        keep.push_back(in.ConsumeRandomLengthString(3000));
        zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
        if (name.empty() || zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE) < 0)
            zip_source_free(s);
    }
    return zip_close(z) == 0 || (zip_discard(z), false);
}

void flashPackage(FuzzedDataProvider& in, bool structured) {
    static QTemporaryDir work;
    const QString package = work.filePath(QStringLiteral("fw.kfpkg"));
    const QString tempRoot = work.filePath(QStringLiteral("tmp"));
    QDir().mkpath(tempRoot);
    if (structured) {
        if (!writeArchive(in, package)) return;
    } else {
        QFile f(package);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
        const std::string raw = in.ConsumeRemainingBytesAsString();
        f.write(raw.data(), qint64(raw.size()));
    }

    K210Chip chip;
    FlasherRig rig(&chip);
    rig.job.ISP_RECEIVE_TIMEOUT = 3;
    MAIXLoader& loader = rig.open();
    chip.setMode(K210Chip::Mode::Stub);  // after the open, whose line changes reset the chip
    loader.init_flash(1);
    try {
        kfpkg::flash_kfpkg(rig.job, loader, package, tempRoot);
    } catch (const FlasherError&) {
    }
    const QStringList left =
        QDir(tempRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    FUZZ_CHECK(left.isEmpty(), "left in the temporary root: %s",
               qPrintable(left.join(QLatin1Char(' '))));
    const QStringList top =
        QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    FUZZ_CHECK(top == (QStringList{QStringLiteral("fw.kfpkg"), QStringLiteral("tmp")}),
               "written outside the package folder: %s", qPrintable(top.join(QLatin1Char(' '))));
}

void memberPaths(FuzzedDataProvider& in) {
    static QTemporaryDir work;
    const QString root = QDir::cleanPath(QDir(work.path()).absolutePath());
    const QString name = text(in, 200);
    const QString path = kfpkg::memberPath(work.path(), name);
    if (path.isEmpty()) return;
    FUZZ_CHECK(path.startsWith(root + QLatin1Char('/')), "outside the folder: %s",
               qPrintable(path));
    FUZZ_CHECK(QDir::cleanPath(path) == path, "not a clean path: %s", qPrintable(path));
}

void flashListReader(FuzzedDataProvider& in) {
    const QByteArray before = QByteArray::fromStdString(in.ConsumeRandomLengthString(4000));
    QJsonParseError plain;
    QJsonDocument::fromJson(before, &plain);
    try {
        kfpkg::parseFlashList(before);
    } catch (const PackageError& e) {
        FUZZ_CHECK(plain.error != QJsonParseError::NoError, "valid JSON refused: %s",
                   qPrintable(e.message()));
        bool number = false;
        const int at = e.message().section(QStringLiteral(" at offset "), -1).toInt(&number);
        FUZZ_CHECK(number && at >= 0 && at <= before.size(), "offset outside the text: %s",
                   qPrintable(e.message()));
    }
}

void integers(FuzzedDataProvider& in) {
    const QString written = text(in, 80);
    qint64 value;
    try {
        value = kfpkg::parseInteger(written);
    } catch (const InvalidValueError&) {
        return;
    }
    QString s = written.trimmed().toLower().remove(QLatin1Char('_'));
    const bool negative = s.startsWith(QLatin1Char('-'));
    if (negative || s.startsWith(QLatin1Char('+'))) s.remove(0, 1);
    int base = 10;
    if (s.startsWith(QLatin1String("0x"))) base = 16;
    if (s.startsWith(QLatin1String("0o"))) base = 8;
    if (s.startsWith(QLatin1String("0b"))) base = 2;
    if (base != 10) s.remove(0, 2);
    while (s.size() > 1 && s.startsWith(QLatin1Char('0'))) s.remove(0, 1);
    const quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    FUZZ_CHECK(QString::number(magnitude, base) == s, "%s read as %lld", qPrintable(written),
               (long long)value);
    FUZZ_CHECK((value < 0) == (negative && magnitude != 0), "sign of %s", qPrintable(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            flashPackage(in, true);
            break;
        case 1:
            flashPackage(in, false);
            break;
        case 2:
            memberPaths(in);
            break;
        case 3:
            flashListReader(in);
            break;
        default:
            integers(in);
            break;
    }
    return 0;
}
