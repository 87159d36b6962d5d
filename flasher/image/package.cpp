#include "flasher/image/package.h"

#include "flasher/image/image.h"
#include "flasher/image/zipname.h"
#include "flasher/job/burnlet.h"
#include "flasher/job/flashroom.h"
#include "flasher/protocol/maixloader.h"
#include "platform/pathtext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QVector>

#include <zip.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace kfpkg {

namespace {

// A flash list is a few hundred bytes; a huge one is not read into memory.
constexpr quint64 kListLimit = 1024 * 1024;

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

QString zipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

int digitValue(QChar c) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return c.unicode() - '0';
    const QChar l = c.toLower();
    if (l >= QLatin1Char('a') && l <= QLatin1Char('z')) return l.unicode() - 'a' + 10;
    return 99;
}

QJsonValue member(const QJsonObject& object, const QString& key) {
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        throw PackageError(QStringLiteral("Missing key \"%1\" in flash-list.json").arg(key));
    return it.value();
}

// The framing flag counts as set for JSON true and for a number equal to 1; anything else,
// the text "true" included, means a raw write.
bool prefixFlag(const QJsonValue& value) {
    if (value.isBool()) return value.toBool();
    if (value.isDouble()) return value.toDouble() == 1.0;
    return false;
}

QByteArray readFlashList(const QString& folder) {
    QFile file(QDir(folder).filePath(QStringLiteral("flash-list.json")));
    if (!file.open(QIODevice::ReadOnly))
        throw PackageError(
            QStringLiteral("Cannot open flash-list.json: %1").arg(file.errorString()));
    return QString::fromLocal8Bit(file.readAll()).toUtf8();
}

// The member that "bin" names, or an empty text when there is no such file in the folder.
QString memberFile(const QString& folder, const QString& bin) {
    const QString path = memberPath(folder, bin);
    return !path.isEmpty() && QFileInfo(path).isFile() ? path : QString();
}

// At most `limit` bytes are read: more than that cannot be written anyway.
QByteArray readMember(const QString& folder, const QString& bin, qint64 limit) {
    const QString path = memberFile(folder, bin);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        throw PackageError(
            QStringLiteral("Cannot open \"%1\" in the package: No such file").arg(bin));
    if (file.size() > limit)
        throw TooLargeError(
            QStringLiteral("\"%1\" in the package is larger than the flash").arg(bin));
    return file.read(file.size());
}

// The entry's flash offset: the text the rewrite made of "address", within 32 bits.
qint64 entryAddress(const QJsonObject& entry) {
    const QJsonValue addressValue = member(entry, QStringLiteral("address"));
    if (!addressValue.isString())
        throw InvalidValueError(
            QStringLiteral("\"address\" in flash-list.json must be an integer, or a text "
                           "holding one"));
    const qint64 address = parseInteger(addressValue.toString());
    if (address < 0 || address > std::numeric_limits<quint32>::max())
        throw InvalidValueError(
            QStringLiteral("Address %1 in flash-list.json is outside the flash").arg(address));
    return address;
}

QString entryBin(const QJsonObject& entry) {
    const QJsonValue binValue = member(entry, QStringLiteral("bin"));
    if (!binValue.isString())
        throw InvalidValueError(QStringLiteral("\"bin\" in flash-list.json must be text"));
    return binValue.toString();
}

// The list's "files" array.
QJsonArray filesOf(const QJsonDocument& list) {
    if (!list.isObject())
        throw PackageError(QStringLiteral("flash-list.json does not hold a JSON object"));
    const QJsonValue files = member(list.object(), QStringLiteral("files"));
    if (!files.isArray())
        throw InvalidValueError(QStringLiteral("\"files\" in flash-list.json must be an array"));
    return files.toArray();
}

// Bytes of flash that `length` bytes take when written in whole frames.
quint64 coveredBytes(quint64 length, qint64 frameSize) {
    const quint64 frame = quint64(frameSize);
    return (length + frame - 1) / frame * frame;
}

// Every entry the list gives correctly must fit at its address before the first one is
// written. An entry the list gets wrong is passed over here and fails in its turn.
void checkEntriesFit(Burnlet& job, MAIXLoader& loader, const QString& folder,
                     const QJsonArray& files) {
    for (const QJsonValue& value : files) {
        if (!value.isObject()) continue;
        const QJsonObject entry = value.toObject();
        qint64 address = 0;
        QString bin;
        bool prefix = false;
        try {
            address = entryAddress(entry);
            bin = entryBin(entry);
            prefix = prefixFlag(member(entry, QStringLiteral("sha256Prefix")));
        } catch (const FlasherError&) {
            continue;
        }
        const QString path = memberFile(folder, bin);
        if (path.isEmpty()) continue;
        const qint64 size = QFileInfo(path).size();
        require_flash_room(job, loader, quint64(address),
                           quint64(prefix ? firmware_image::framed_size(size, false) : size), bin);
    }
}

// One entry, in the order a reader of the list would expect the failures: address, then the
// image's name, then its content, then the framing flag.
void writeEntry(Burnlet& job, MAIXLoader& loader, const QString& folder, const QJsonObject& entry) {
    const qint64 address = entryAddress(entry);
    const QString bin = entryBin(entry);
    // A verify job compares the entry with the flash instead of writing it.
    const bool checking = bool(loader.compare_instead);
    job.info({checking ? QStringLiteral("Checking") : QStringLiteral("Writing"), bin,
              checking ? QStringLiteral("against") : QStringLiteral("into"),
              QStringLiteral("0x%1").arg(quint32(address), 8, 16, QLatin1Char('0'))});
    const QByteArray image = readMember(folder, bin, qint64(loader.flash_size()));
    const bool prefix = prefixFlag(member(entry, QStringLiteral("sha256Prefix")));
    loader.flash_firmware(image, std::nullopt, quint32(address), prefix, bin);
}

}  // namespace

qint64 parseInteger(const QString& text) {
    const auto invalid = [&text]() {
        return InvalidValueError(QStringLiteral("Invalid integer \"%1\"").arg(text));
    };
    const QString s = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-')))
        negative = s[i++] == QLatin1Char('-');
    int base = 10;
    if (i + 1 < s.size() && s[i] == QLatin1Char('0')) {
        const QChar p = s[i + 1].toLower();
        base = p == QLatin1Char('x')   ? 16
               : p == QLatin1Char('o') ? 8
               : p == QLatin1Char('b') ? 2
                                       : 10;
        if (base != 10) i += 2;
    }
    const int firstDigit = i;
    quint64 value = 0;
    bool previousDigit = false;
    bool nonZero = false;
    for (; i < s.size(); ++i) {
        if (s[i] == QLatin1Char('_')) {
            // Only between two digits: not first, not last, not doubled.
            if (!previousDigit || i + 1 >= s.size()) throw invalid();
            previousDigit = false;
            continue;
        }
        const int d = digitValue(s[i]);
        if (d >= base) throw invalid();
        if (value > (std::numeric_limits<quint64>::max() - quint64(d)) / quint64(base))
            throw invalid();
        value = value * quint64(base) + quint64(d);
        nonZero = nonZero || d != 0;
        previousDigit = true;
    }
    if (i == firstDigit || !previousDigit) throw invalid();
    if (base == 10 && s[firstDigit] == QLatin1Char('0') && nonZero) throw invalid();
    const quint64 limit = quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
    if (value > limit) throw invalid();
    return negative ? qint64(0 - value) : qint64(value);
}

QJsonDocument parseFlashList(const QByteArray& text) {
    // Bare values of "address" members are put in quotes so that the JSON reader takes
    // literals such as 0x10000, which JSON has no number for. Strings are skipped as wholes,
    // so a key only counts where the reader would see one.
    QByteArray quoted;
    quoted.reserve(text.size() + 16);
    QVector<int> added;  // positions in `quoted` of the quotes put in
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    int i = 0;
    const int n = text.size();
    while (i < n) {
        if (text[i] != '"') {
            quoted += text[i++];
            continue;
        }
        const int start = i++;
        while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        i = std::min(i + 1, n);
        quoted += text.mid(start, i - start);
        if (text.mid(start, i - start) != "\"address\"") continue;
        int j = i;
        while (j < n && isBlank(text[j])) ++j;
        if (j >= n || text[j] != ':') continue;
        ++j;
        while (j < n && isBlank(text[j])) ++j;
        int end = j;
        while (end < n && !isBlank(text[end]) && !QByteArray(",}]\"{[").contains(text[end])) ++end;
        if (end == j) continue;
        quoted += text.mid(i, j - i);
        added << int(quoted.size());
        quoted += '"' + text.mid(j, end - j);
        added << int(quoted.size());
        quoted += '"';
        i = end;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(quoted, &error);
    if (error.error != QJsonParseError::NoError) {
        // The offset as it is in the file, not in the quoted copy. The reader puts the end of
        // an unterminated string one past the end of the text; the file has no such offset.
        const int shift = int(
            std::count_if(added.begin(), added.end(), [&](int at) { return at < error.offset; }));
        throw PackageError(QStringLiteral("flash-list.json is not valid JSON: %1 at offset %2")
                               .arg(error.errorString())
                               .arg(std::min(error.offset - shift, int(text.size()))));
    }
    return document;
}

QString memberPath(const QString& folder, const QString& name) {
    QString n = name;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (n.isEmpty() || n.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(n) ||
        (n.size() >= 2 && n[1] == QLatin1Char(':')))
        return {};
    const QStringList parts = n.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral(".."))) return {};
    const QString root = QDir::cleanPath(QDir(folder).absolutePath());
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    if (!path.startsWith(root + QLatin1Char('/'))) return {};
    return path;
}

void extractArchive(const QString& zipPath, const QString& folder, qint64 limit) {
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(zip_file_name(zipPath).constData(), ZIP_RDONLY, &code));
    if (!archive) {
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) throw NotZipError(zipErrorText(code));
        throw PackageError(QStringLiteral("Cannot read the package: %1").arg(zipErrorText(code)));
    }
    const auto failure = [&archive]() {
        return PackageError(QStringLiteral("Cannot read the package: %1")
                                .arg(QString::fromUtf8(zip_strerror(archive.get()))));
    };
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // What the directory says each member holds; nothing is extracted when the sum is too much.
    std::vector<quint64> declared;
    quint64 total = 0;
    // Two members that land on one path: whichever came last would silently be the one
    // written, so such a package is refused before anything is extracted.
    QSet<QString> paths;
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), zip_uint64_t(index), 0, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_SIZE))
            throw failure();
        const char* rawName = zip_get_name(archive.get(), zip_uint64_t(index), ZIP_FL_ENC_GUESS);
        if (!rawName) throw failure();
        const QString name = QString::fromUtf8(rawName);
        const QString target = memberPath(folder, name);
        const bool isFolder = name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
        if (!target.isEmpty() && !isFolder) {
            if (paths.contains(target))
                throw PackageError(
                    QStringLiteral("The package holds two members named \"%1\"").arg(name));
            paths.insert(target);
        }
        declared.push_back(stat.size);
        total += std::min<quint64>(stat.size, quint64(limit) + 1);
    }
    if (total > quint64(limit))
        throw TooLargeError(QStringLiteral("The package unpacks to more than %1 bytes").arg(limit));
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* rawName = zip_get_name(archive.get(), zip_uint64_t(index), ZIP_FL_ENC_GUESS);
        if (!rawName) throw failure();
        const QString name = QString::fromUtf8(rawName);
        const QString target = memberPath(folder, name);
        if (target.isEmpty()) continue;  // absolute or climbing out: never written
        if (name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'))) {
            QDir().mkpath(target);
            continue;
        }
        QDir().mkpath(QFileInfo(target).absolutePath());
        std::unique_ptr<zip_file_t, ZipFileCloser> in(
            zip_fopen_index(archive.get(), zip_uint64_t(index), 0));
        if (!in) throw failure();
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw PackageError(
                QStringLiteral("Cannot write %1: %2").arg(native_path(target), out.errorString()));
        char buffer[65536];
        quint64 extracted = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
            if (n < 0)
                throw PackageError(QStringLiteral("Cannot read the package: %1")
                                       .arg(QString::fromUtf8(zip_file_strerror(in.get()))));
            if (n == 0) break;
            // The reader inflates what the data holds, whatever the directory said.
            extracted += quint64(n);
            if (extracted > declared[size_t(index)])
                throw TooLargeError(
                    QStringLiteral("\"%1\" in the package unpacks to more than the %2 bytes its "
                                   "directory entry gives")
                        .arg(name)
                        .arg(declared[size_t(index)]));
            if (out.write(buffer, n) != n)
                throw PackageError(QStringLiteral("Cannot write %1: %2")
                                       .arg(native_path(target), out.errorString()));
        }
    }
}

void flash_kfpkg(Burnlet& job, MAIXLoader& loader, const QString& path, const QString& tempRoot) {
    job.info({QStringLiteral("Extracting KFPKG ... ")});
    // Removed with everything in it when this function is left, whichever way.
    QTemporaryDir folder(
        tempRoot.isEmpty() ? QString() : QDir(tempRoot).filePath(QStringLiteral("kfpkg-XXXXXX")));
    if (!folder.isValid())
        throw PackageError(
            QStringLiteral("Cannot create a temporary folder: %1").arg(folder.errorString()));
    // Images that fill the whole flash are a sound package (a backup of the whole flash is
    // one); their list comes on top.
    try {
        extractArchive(path, folder.path(), qint64(loader.flash_size() + kListLimit));
    } catch (const NotZipError&) {
        job.fail({QStringLiteral("Unable to Decompress the kfpkg, your file might be corrupted.")});
    } catch (const TooLargeError& e) {
        job.raise_exception(RefusedError(job.errorText({e.message()})));
    }

    const QJsonDocument list = parseFlashList(readFlashList(folder.path()));
    const QJsonArray files = filesOf(list);
    checkEntriesFit(job, loader, folder.path(), files);
    for (const QJsonValue& entry : files) {
        job.checkKillExit();
        if (!entry.isObject())
            throw InvalidValueError(
                QStringLiteral("An entry of \"files\" in flash-list.json is not an object"));
        writeEntry(job, loader, folder.path(), entry.toObject());
    }
}

QString backupMemberName(quint32 address) {
    return QStringLiteral("flash-0x%1.bin").arg(address, 8, 16, QLatin1Char('0'));
}

void write_backup(const QString& path, quint32 address, const QByteArray& data) {
    const QString bin = backupMemberName(address);
    const QJsonObject entry{{QStringLiteral("address"), qint64(address)},
                            {QStringLiteral("bin"), bin},
                            {QStringLiteral("sha256Prefix"), false}};
    const QJsonObject list{{QStringLiteral("version"), QStringLiteral("0.1.0")},
                           {QStringLiteral("files"), QJsonArray{entry}}};
    const QByteArray json = QJsonDocument(list).toJson();
    const QByteArray binName = bin.toUtf8();
    int code = 0;
    // libzip builds the archive under a temporary name and renames it over `path` only in
    // zip_close: a failure leaves no half-written package.
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(zip_file_name(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive)
        throw PackageError(
            QStringLiteral("Cannot write %1: %2").arg(native_path(path), zipErrorText(code)));
    const auto failure = [&]() {
        return PackageError(
            QStringLiteral("Cannot write %1: %2")
                .arg(native_path(path), QString::fromUtf8(zip_strerror(archive.get()))));
    };
    // The buffers stay untouched until zip_close reads them.
    const auto add = [&](const char* name, const QByteArray& bytes) {
        zip_source_t* source =
            zip_source_buffer(archive.get(), bytes.constData(), zip_uint64_t(bytes.size()), 0);
        if (!source) throw failure();
        if (zip_file_add(archive.get(), name, source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            throw failure();
        }
    };
    add("flash-list.json", json);
    add(binName.constData(), data);
    if (zip_close(archive.get()) != 0) throw failure();
    archive.release();
}

void check_package(const QString& path, quint64 flashLimit, qint64 frameSize) {
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(zip_file_name(path).constData(), ZIP_RDONLY, &code));
    if (!archive) {
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) throw NotZipError(zipErrorText(code));
        throw PackageError(QStringLiteral("Cannot read the package: %1").arg(zipErrorText(code)));
    }
    // Each member's size under the path it would be unpacked to, so that "bin" names are
    // looked up as the writer later opens them.
    const QString root = QStringLiteral("/package");
    QHash<QString, quint64> sizes;
    zip_int64_t listIndex = -1;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        const char* rawName = zip_get_name(archive.get(), zip_uint64_t(index), ZIP_FL_ENC_GUESS);
        if (!rawName || zip_stat_index(archive.get(), zip_uint64_t(index), 0, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_SIZE))
            throw PackageError(QStringLiteral("Cannot read the package: %1")
                                   .arg(QString::fromUtf8(zip_strerror(archive.get()))));
        const QString name = QString::fromUtf8(rawName);
        const QString target = memberPath(root, name);
        if (target.isEmpty() || name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\')))
            continue;
        if (sizes.contains(target))
            throw PackageError(
                QStringLiteral("The package holds two members named \"%1\"").arg(name));
        sizes.insert(target, stat.size);
        if (target == root + QStringLiteral("/flash-list.json")) listIndex = index;
    }
    if (listIndex < 0) throw PackageError(QStringLiteral("The package holds no flash-list.json"));

    if (sizes.value(root + QStringLiteral("/flash-list.json")) > kListLimit)
        throw TooLargeError(
            QStringLiteral("flash-list.json is larger than %1 bytes").arg(kListLimit));
    std::unique_ptr<zip_file_t, ZipFileCloser> in(
        zip_fopen_index(archive.get(), zip_uint64_t(listIndex), 0));
    if (!in)
        throw PackageError(QStringLiteral("Cannot read the package: %1")
                               .arg(QString::fromUtf8(zip_strerror(archive.get()))));
    QByteArray raw;
    char buffer[65536];
    for (;;) {
        const zip_int64_t got = zip_fread(in.get(), buffer, sizeof buffer);
        if (got < 0)
            throw PackageError(QStringLiteral("Cannot read the package: %1")
                                   .arg(QString::fromUtf8(zip_file_strerror(in.get()))));
        if (got == 0) break;
        raw.append(buffer, int(got));
        if (quint64(raw.size()) > kListLimit)
            throw TooLargeError(
                QStringLiteral("flash-list.json is larger than %1 bytes").arg(kListLimit));
    }

    const QJsonArray files = filesOf(parseFlashList(QString::fromLocal8Bit(raw).toUtf8()));
    for (const QJsonValue& value : files) {
        if (!value.isObject())
            throw InvalidValueError(
                QStringLiteral("An entry of \"files\" in flash-list.json is not an object"));
        const QJsonObject entry = value.toObject();
        const qint64 address = entryAddress(entry);
        const QString bin = entryBin(entry);
        const bool prefix = prefixFlag(member(entry, QStringLiteral("sha256Prefix")));
        const QString target = memberPath(root, bin);
        if (target.isEmpty() || !sizes.contains(target))
            throw PackageError(
                QStringLiteral("flash-list.json names \"%1\", which the package does not hold")
                    .arg(bin));
        const quint64 size = sizes.value(target);
        if (size == 0)
            throw PackageError(QStringLiteral("\"%1\" in the package is empty").arg(bin));
        const quint64 length =
            prefix ? quint64(firmware_image::framed_size(qint64(size), false)) : size;
        const quint64 covered = coveredBytes(length, frameSize);
        if (quint64(address) > flashLimit || covered > flashLimit - quint64(address))
            throw TooLargeError(QStringLiteral("\"%1\" needs %2 bytes of flash from 0x%3, more "
                                               "than a flash of %4 bytes holds")
                                    .arg(bin)
                                    .arg(covered)
                                    .arg(quint64(address), 8, 16, QLatin1Char('0'))
                                    .arg(flashLimit));
    }
}

}  // namespace kfpkg
