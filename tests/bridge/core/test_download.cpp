/*
 * Runs firmware downloads from end to end: a real HTTP server hands out files, the bridge's hub
 * fetches them, and the tests compare what lands on disk. The fixture keeps the served folder and
 * the working directory apart, so whatever appears in the latter came from the download. The
 * server must accept connections before a test asks for a URL, and the working directory must be
 * switched before a download, because the target folder is a relative path. Each fetch waits for
 * the task's finished signal.
 */
#include "bridgefixture.h"

#include "bridge/hubconstants.h"
#include "bridge/update/firmwarefetch.h"
#include "tests/common/hostprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {

// The marker text keeps a file that cannot be opened from comparing equal to an empty one.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A real HTTP server (Python's http.server) on loopback, serving a folder of its own, and a
// working directory of the test's own for the "firmware" folder.
class Download : public BridgeTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(served.isValid() && work.isValid());
        oldCwd = QDir::currentPath();
        QDir::setCurrent(work.path());
        // Listening on port 0 makes the system pick a free port. The probe must close again before
        // Python can bind that number.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        http.start(QStringLiteral(ZC_PYTHON),
                   {QStringLiteral("-I"), QStringLiteral("-m"), QStringLiteral("http.server"),
                    QString::number(port), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("--directory"), served.path()});
        ASSERT_TRUE(http.waitForStarted());
        // A started process does not yet listen, so connections are tried until one succeeds, for
        // up to 10 s.
        ASSERT_TRUE(waitUntil(
            [&] {
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHost, port);
                return s.waitForConnected(100);
            },
            10000));
        startBridge(fastTiming(), false);
    }
    void TearDown() override {
        http.kill();
        http.waitForFinished();
        // Restored before the fixture's temporary folders are deleted, as Windows cannot remove a
        // current directory.
        QDir::setCurrent(oldCwd);
    }
    QString urlOf(const QString& name) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(name);
    }
    // Runs one download to its end; returns whether it wrote its file.
    bool fetch(const QString& url) {
        FirmwareFetch* task = hub->flash(url);
        bool ended = false, written = false;
        // Connected only after flash() has returned, so the result has to arrive later, from the
        // event loop. A signal sent inside flash() would be missed and the wait would time out.
        QObject::connect(task, &FirmwareFetch::finished, [&](bool w) {
            ended = true;
            written = w;
        });
        EXPECT_TRUE(waitUntil([&] { return ended; }, 10000));
        return written;
    }
    // Everything under the working directory, as relative paths.
    QStringList workFiles() const {
        QStringList out;
        QDir root(work.path());
        for (const QFileInfo& fi :
             root.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            out << fi.fileName();
        for (const QFileInfo& fi : QDir(root.filePath(hubconst::FIRMWARE_FOLDER))
                                       .entryInfoList(QDir::Files | QDir::Hidden))
            out << hubconst::FIRMWARE_FOLDER + "/" + fi.fileName();
        return out;
    }

    QTemporaryDir served, work;
    QString oldCwd;
    quint16 port = 0;
    HostProcess http;  // a Linux program, also for the Windows build
};

}  // namespace

TEST_F(Download, StatusOkWritesTheBodyAndReplacesAnOldFile) {
    QByteArray body(300000, '\0');
    // The shift makes 512-byte blocks differ: byte 0 is 0, while byte 512 is 15872 + 1, which is 1
    // modulo 256. Without it the pattern would repeat every 256 bytes and could hide a swapped or
    // repeated block.
    for (int i = 0; i < body.size(); ++i) body[i] = char(i * 31 + (i >> 9));
    writeFile(served.filePath("fw.bin"), body);
    EXPECT_TRUE(fetch(urlOf("fw.bin")));
    EXPECT_EQ(readFile("firmware/fw.bin"), body);

    // A shorter new version replaces the whole old content.
    writeFile(served.filePath("fw.bin"), "v2");
    EXPECT_TRUE(fetch(urlOf("fw.bin")));
    EXPECT_EQ(readFile("firmware/fw.bin"), QByteArray("v2"));

    // A query stays part of the file name, as far as the system's file names can hold it.
    EXPECT_TRUE(fetch(urlOf("fw.bin?v=3")));
#ifdef _WIN32
    EXPECT_EQ(readFile("firmware/fw.bin_v=3"), QByteArray("v2"));
#else
    EXPECT_EQ(readFile("firmware/fw.bin?v=3"), QByteArray("v2"));
#endif
}

TEST_F(Download, FailuresAndRefusedNamesWriteNothingButTheFolder) {
    writeFile(served.filePath("fw.bin"), "body");
    const QString urls[] = {urlOf("missing.bin"),  // 404
                            urlOf(""),             // empty name
                            urlOf("."),
                            urlOf(".."),
                            urlOf("a\\b.bin"),
                            urlOf("c:fw.bin"),
                            urlOf("..\\..\\escape.bin"),
                            QStringLiteral("http://127.0.0.1:1/fw.bin")};  // nobody listens
    for (const QString& url : urls) {
        SCOPED_TRACE(url.toStdString());
        EXPECT_FALSE(fetch(url));
        // The rows share one working directory, so a partial file left by one row would also fail
        // the rows after it.
        EXPECT_EQ(workFiles(), QStringList{hubconst::FIRMWARE_FOLDER});
    }
    // Two levels above the firmware folder is the parent of the working directory, and both
    // temporary folders are created in that same parent.
    EXPECT_TRUE(QFileInfo(served.path() + "/../escape.bin").exists() == false);
}

TEST_F(Download, AFileInTheFoldersPlaceMakesFlashFail) {
    // The error has to come out of the flash() call itself; a failure reported through the
    // finished signal would not satisfy this test.
    writeFile(hubconst::FIRMWARE_FOLDER, "not a folder");
    EXPECT_THROW(hub->flash(urlOf("fw.bin")), std::exception);
}
