#include "bridgefixture.h"

#include "bridge/consent/updateconfirm.h"
#include "bridge/hubconstants.h"
#include "bridge/update/firmwarefetch.h"
#include "bridge/update/firmwareupdate.h"
#include "tests/common/fixture.h"
#include "tests/common/hostprocess.h"
#include "userfolders.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>

#include <future>
#include <optional>

namespace {

// 16777216 bytes, the figure quoted in the size errors below. exact.bin has just this size and is
// stored; one byte more, 16777217, is refused as soon as it is announced.
constexpr qint64 kCap = 16 * 1024 * 1024;

// Short limits, so that a hanging or trickling server costs a test a fraction of a second.
DownloadLimits quickLimits() {
    // The expected texts quote these limits in seconds: 400 ms appears as "0.4 s" and 1500 ms as
    // "1.5 s", so a change here needs a change there.
    DownloadLimits l;
    l.stallMs = 400;
    l.totalMs = 1500;
    return l;
}

// The bridge beside hostile_http.py on loopback, in a working directory of the test's own.
class Hostile : public BridgeTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        oldCwd = QDir::currentPath();
        QDir::setCurrent(work.path());
        home.emplace(work.filePath(QStringLiteral("data")));
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        http.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        http.start(QStringLiteral(ZC_PYTHON),
                   {QStringLiteral("-I"), QStringLiteral(ZC_TEST_SOURCE_DIR "/hostile_http.py"),
                    QString::number(port)});
        ASSERT_TRUE(http.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return serverSaid("ready"); }, 15000));
        tweakOptions = [](HubOptions& o) {
            o.download = quickLimits();
            o.confirm_updates = true;
        };
    }
    void TearDown() override {
        http.kill();
        http.waitForFinished();
        QDir::setCurrent(oldCwd);
        home.reset();
    }
    bool serverSaid(const QString& line) {
        said += QString::fromUtf8(http.readAllStandardOutput());
        return said.split(QLatin1Char('\n')).contains(line);
    }
    QString urlOf(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(path);
    }
    // Runs one download to its end; returns whether it stored its file, and why not.
    std::pair<bool, QString> fetch(const QString& path) { return fetchUrl(urlOf(path)); }
    std::pair<bool, QString> fetchUrl(const QString& url) {
        QDir().mkpath(FirmwareUpdate::folder());
        FirmwareFetch* task = FirmwareFetch::start(url, FirmwareUpdate::folder(), quickLimits());
        bool ended = false, written = false;
        QString why;
        QObject::connect(task, &FirmwareFetch::finished, [&](bool w) {
            ended = true;
            written = w;
            why = task->failure();
        });
        EXPECT_TRUE(waitUntil([&] { return ended; }, 20000)) << url.toStdString();
        return {written, why};
    }
    // Every file in the firmware folder, hidden ones included, with its size.
    QMap<QString, qint64> firmwareFiles() const {
        QMap<QString, qint64> out;
        for (const QFileInfo& fi : QDir(FirmwareUpdate::folder())
                                       .entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
            out[fi.fileName()] = fi.size();
        return out;
    }
    // Sends update_firmware and returns the topic and text of the message that ends it.
    std::pair<QString, QString> update(TestClient& client, const QJsonObject& args) {
        QJsonObject cmd = args;
        cmd[QStringLiteral("cmd")] = QStringLiteral("update_firmware");
        const int from = client.texts.size();
        client.send(QString::fromUtf8(QJsonDocument(cmd).toJson(QJsonDocument::Compact)));
        return ending(client, from);
    }
    std::pair<QString, QString> ending(TestClient& client, int from, int ms = 20000) {
        std::pair<QString, QString> end;
        waitUntil(
            [&] {
                for (int i = from; i < client.texts.size(); ++i) {
                    const QJsonObject o =
                        QJsonDocument::fromJson(client.texts[i].toUtf8()).object();
                    const QString topic = o.value(QStringLiteral("topic")).toString();
                    if (topic == QLatin1String("firmware/done") ||
                        topic == QLatin1String("firmware/error")) {
                        end = {topic, o.value(QStringLiteral("msg")).toString()};
                        return true;
                    }
                }
                return false;
            },
            ms);
        return end;
    }

    QTemporaryDir work;
    QString oldCwd, said;
    std::optional<DataHome> home;
    quint16 port = 0;
    HostProcess http;  // a Linux program, also for the Windows build
};

}  // namespace

TEST(RedirectRule, OnlyHttpOrHttpsAndNeverDownToHttp) {
    struct Row {
        const char* from;
        const char* to;
        bool followed;
    } rows[] = {
        {"http://a/x.bin", "http://b/y.bin", true},
        {"http://a/x.bin", "https://b/y.bin", true},
        {"https://a/x.bin", "https://b/y.bin", true},
        {"https://a/x.bin", "http://a/x.bin", false},
        {"https://a/x.bin", "HTTP://a/x.bin", false},  // QUrl lowers the scheme
        {"http://a/x.bin", "ftp://a/x.bin", false},
        {"http://a/x.bin", "file:///etc/passwd", false},
        {"http://a/x.bin", "data:application/octet-stream,AAAA", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
        EXPECT_EQ(FirmwareFetch::redirectRefusal(QUrl(r.from), QUrl(r.to)).isEmpty(), r.followed);
    }
}

// What a server sends, and what of it may be stored: nothing, or the whole file within the cap.
TEST_F(Hostile, DownloadsStoreAtMostTheCapAndSayWhyTheyFailed) {
    startBridge(fastTiming(), false);
    struct Row {
        const char* path;
        qint64 stored;  // -1: nothing
        const char* failure;
    } rows[] = {
        {"fw.bin", 1000, ""},
        {"exact.bin", kCap, ""},
        {"bomb.bin", -1, "the server sent the file encoded (gzip); only unencoded files are taken"},
        {"over-unannounced.bin", -1, "the file is larger than 16777216 bytes"},
        {"over-understated.bin", 1000, ""},  // what comes after the announced length is not read
        {"over-announced.bin", -1, "the file is larger than 16777216 bytes (16777217 announced)"},
        {"short.bin", -1, "the connection closed after 400 of 1000 bytes"},
        {"hang.bin", -1, "no data arrived for 0.4 s"},
        {"hop/5/fw.bin", 1000, ""},
        {"hop/6/fw.bin", -1, "more than 5 redirects"},
        {"loop.bin", -1, "more than 5 redirects"},
        {"to-ftp.bin", -1, "redirected to a URL that is not http:// or https://"},
        {"missing.bin", -1, "HTTP 404"},
        // Without a Content-Length, the chunked framing or the server's close says where the
        // body ends, and a broken framing is a failed download, never a short file.
        {"chunked.bin", 500, ""},
        {"until-close.bin", 1000, ""},
        {"chunked-overflow.bin", -1,
         "the server's chunked framing is broken: a chunk size is too large (more than 15 "
         "hexadecimal digits)"},
        {"chunked-not-hex.bin", -1,
         "the server's chunked framing is broken: a chunk size line is not a hexadecimal number "
         "(\"zz\")"},
        {"chunked-no-line-end.bin", -1,
         "the server's chunked framing is broken: chunk data is not followed by a line end"},
        {"chunked-no-last.bin", -1, "the connection closed before the last chunk, after 500 bytes"},
        {"chunked-cut.bin", -1, "the connection closed before the last chunk, after 600 bytes"},
        // Header lines without end fill no memory and are not taken for silence.
        {"endless-head.bin", -1, "the server's answer head is larger than 64 KiB"},
        // A head that trickles in slower than the stall limit allows in all is still data.
        {"slow-head.bin", 10, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        QDir(FirmwareUpdate::folder()).removeRecursively();
        const auto [written, why] = fetch(QString::fromLatin1(r.path));
        EXPECT_EQ(why, QString::fromLatin1(r.failure));
        EXPECT_EQ(written, r.stored >= 0);
        const QString name = QFileInfo(QString::fromLatin1(r.path)).fileName();
        QMap<QString, qint64> expected;
        if (r.stored >= 0) expected[name] = r.stored;
        EXPECT_EQ(firmwareFiles(), expected);
    }
}

TEST_F(Hostile, ATricklingServerEndsAtTheTotalLimit) {
    startBridge(fastTiming(), false);
    // The server keeps sending often enough to stay within the 0.4 s stall limit, so the 1.5 s
    // total limit is what ends this download. Only the start of the reason is compared.
    const auto [written, why] = fetch(QStringLiteral("trickle.bin"));
    EXPECT_FALSE(written);
    EXPECT_TRUE(why.startsWith(QStringLiteral("the download did not finish within 1.5 s; ")))
        << why.toStdString();
    EXPECT_TRUE(firmwareFiles().isEmpty());
}

// Through the client's command: what ends an update leaves no file, and the next one runs.
TEST_F(Hostile, FailedAndRefusedUpdatesLeaveNoFileAndDoNotBlockTheNext) {
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    auto client = connectClient();
    const QString dataOf1000 = QString::fromLatin1(QByteArray(1000, '\xa5').toBase64());
    struct Row {
        QJsonObject args;
        const char* error;
    } rows[] = {
        {{{"url", urlOf("hang.bin")}}, "download failed: no data arrived for 0.4 s"},
        {{{"url", urlOf("bomb.bin")}},
         "download failed: the server sent the file encoded (gzip); only unencoded files are "
         "taken"},
        {{{"url", urlOf("over-unannounced.bin")}},
         "download failed: the file is larger than 16777216 bytes"},
        {{{"url", urlOf("short.bin")}},
         "download failed: the connection closed after 400 of 1000 bytes"},
    };
    // All rows use one client and one bridge, so each row also shows that the failure before it
    // left the updater free for another run.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        EXPECT_EQ(update(*client, r.args),
                  std::make_pair(QStringLiteral("firmware/error"), QString::fromLatin1(r.error)));
        EXPECT_TRUE(firmwareFiles().isEmpty()) << firmwareFiles().keys().join(' ').toStdString();
    }
    // The board model answers no flasher: the download and the upload reach the job, which
    // fails; neither file stays.
    for (const QJsonObject& args :
         {QJsonObject{{"url", urlOf("fw.bin")}},
          QJsonObject{{"file_name", "up.bin"}, {"file_data", dataOf1000}}}) {
        const auto [topic, msg] = update(*client, args);
        EXPECT_EQ(topic, QStringLiteral("firmware/error"));
        // This prefix shows that the file was obtained and handed to the flashing job; a failure
        // before that would read "download failed: " or name another cause.
        EXPECT_TRUE(msg.startsWith(QStringLiteral("flashing failed: "))) << msg.toStdString();
        EXPECT_TRUE(firmwareFiles().isEmpty()) << firmwareFiles().keys().join(' ').toStdString();
    }
}

// Files for updates go to the user's data folder, never to the working directory; a folder that
// cannot be made is named in the log.
TEST_F(Hostile, UpdatesKeepTheirFilesInTheDataFolder) {
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    auto client = connectClient();
    EXPECT_EQ(FirmwareUpdate::folder(), work.filePath(QStringLiteral("data/zorvicam/firmware")));
    const QJsonObject upload{{"file_name", "up.bin"},
                             {"file_data", QString::fromLatin1(QByteArray(100, 'x').toBase64())}};
    // The board model answers no flasher, so the job fails; the folder was made for the file.
    EXPECT_EQ(update(*client, upload).first, QStringLiteral("firmware/error"));
    EXPECT_TRUE(QFileInfo(FirmwareUpdate::folder()).isDir());
    EXPECT_FALSE(QFileInfo::exists(work.filePath(QStringLiteral("firmware"))));

    QDir(work.filePath(QStringLiteral("data"))).removeRecursively();
    QDir().mkpath(work.filePath(QStringLiteral("data")));
    QFile blocker(work.filePath(QStringLiteral("data/zorvicam")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The page hears no path of the user's home; the log names the folder.
    EXPECT_EQ(update(*client, upload),
              std::make_pair(QStringLiteral("firmware/error"),
                             QStringLiteral("cannot create the bridge's firmware folder")));
    EXPECT_TRUE(log.has(QStringLiteral("[ZorviServer] >Firmware< failed: cannot create the "
                                       "folder ") +
                        QDir::toNativeSeparators(FirmwareUpdate::folder())));
}

TEST_F(Hostile, RefusedAtTheBridgeLeavesNoFile) {
    tweakOptions = [](HubOptions& o) { o.download = quickLimits(); };  // offscreen: nobody asked
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    auto client = connectClient();
    const QString data = QString::fromLatin1(QByteArray(1000, '\xa5').toBase64());
    // One download and one upload, since both ways of supplying a file have to pass the question
    // at the bridge.
    for (const QJsonObject& args : {QJsonObject{{"url", urlOf("fw.bin")}},
                                    QJsonObject{{"file_name", "up.bin"}, {"file_data", data}}}) {
        EXPECT_EQ(update(*client, args),
                  std::make_pair(QStringLiteral("firmware/error"),
                                 QStringLiteral("the update was not confirmed at the bridge: "
                                                "there is no system tray to ask at; run the "
                                                "bridge on a desktop with a system tray to "
                                                "answer its question")));
        EXPECT_TRUE(firmwareFiles().isEmpty()) << firmwareFiles().keys().join(' ').toStdString();
    }
}

TEST_F(Hostile, CancelFromTheRequestingConnectionEndsADownloadAtOnce) {
    // A stall limit far beyond the test's waits: only the cancel can end the download.
    tweakOptions = [](HubOptions& o) {
        o.download.stallMs = 600000;
        o.confirm_updates = true;
    };
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    auto client = connectClient();
    auto other = connectClient();
    // Taken before the command and used again after the cancel: ending skips the progress messages
    // in between and finds the one that closes this update.
    const int from = client->texts.size();
    client->send(
        QStringLiteral(R"({"cmd": "update_firmware", "url": "%1"})").arg(urlOf("trickle.bin")));
    ASSERT_TRUE(waitUntil([&] { return client->texts.size() > from; }));  // progress has begun

    // Another connection cannot cancel it.
    const int otherFrom = other->texts.size();
    other->send(QStringLiteral(R"({"cmd": "cancel_update"})"));
    EXPECT_EQ(ending(*other, otherFrom),
              std::make_pair(QStringLiteral("firmware/error"),
                             QStringLiteral("no firmware update of this connection is running")));
    // The refusal above went only to the other connection; the running update must not have been
    // touched by it.
    EXPECT_TRUE(hub->firmware_update->busy());

    client->send(QStringLiteral(R"({"cmd": "cancel_update"})"));
    // Three seconds is far below the stall limit of 600000 ms, ten minutes, so an ending within
    // this time comes from the cancel.
    EXPECT_EQ(ending(*client, from, 3000),
              std::make_pair(QStringLiteral("firmware/error"),
                             QStringLiteral("the update was cancelled")));
    EXPECT_FALSE(hub->firmware_update->busy());
    // The server sees its connection go while it still has bytes to send.
    EXPECT_TRUE(waitUntil([&] { return serverSaid("closed /trickle.bin"); }, 5000));
    EXPECT_TRUE(firmwareFiles().isEmpty()) << firmwareFiles().keys().join(' ').toStdString();

    // The next update runs (and fails on its own merits).
    EXPECT_EQ(update(*client, {{"url", urlOf("missing.bin")}}),
              std::make_pair(QStringLiteral("firmware/error"),
                             QStringLiteral("download failed: HTTP 404")));
}

TEST_F(Hostile, TheTrayItemShowsWhileAnUpdateRunsAndCancelsIt) {
    tweakOptions = [](HubOptions& o) {
        o.download.stallMs = 600000;
        o.confirm_updates = true;
    };
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    startBridge();
    ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
    auto client = connectClient();
    // The action is looked up once, before any update, and the same object is checked throughout:
    // it is shown and hidden, not created anew for each update.
    QAction* item = hub->_tray->_cancel_update_action;
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), QStringLiteral("Cancel firmware update"));
    EXPECT_FALSE(item->isVisible());
    const int from = client->texts.size();
    client->send(
        QStringLiteral(R"({"cmd": "update_firmware", "url": "%1"})").arg(urlOf("trickle.bin")));
    ASSERT_TRUE(waitUntil([&] { return client->texts.size() > from; }));
    EXPECT_TRUE(item->isVisible());
    // Acts as a click on the item would, so the test needs no visible tray.
    item->trigger();
    EXPECT_EQ(ending(*client, from, 3000),
              std::make_pair(QStringLiteral("firmware/error"),
                             QStringLiteral("the update was cancelled")));
    EXPECT_FALSE(item->isVisible());
    EXPECT_TRUE(firmwareFiles().isEmpty());
}

// An update asked for while the board link is still starting the board: the start's end must
// not report the port, which the flasher holds by then; the board is reported once it is back.
TEST_F(Hostile, NoPortIsReportedWhileAnUpdateHoldsIt) {
    // Started with no board plugged in, so that the job posted below is queued ahead of the
    // board's start.
    startBridge();
    auto client = connectClient();
    // A job of the test's own holds the link, so the board's start waits behind it.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared_future can be copied, and so can the lambda that captures it; a plain future would
    // make the lambda movable only.
    std::shared_future<void> opened = gate->get_future().share();
    // The job blocks until set_value is called further down. It has to block the link's thread and
    // not this one, because this thread goes on running the event loop and later opens the gate.
    hub->streamer->post(
        client.get(), [opened](ZorviStreamer&) { opened.wait(); }, [] {}, [](const QString&) {});
    bus.plug(boardPort(QStringLiteral("COM5")), &board);
    // The port is already recorded at this point, although the start of its board is still waiting
    // behind the gate.
    ASSERT_TRUE(waitUntil([&] { return hub->serial_port.has_value(); }));

    const int from = client->texts.size();
    client->send(QStringLiteral(R"({"cmd": "update_firmware", "file_name": "up.bin", )"
                                R"("file_data": "%1"})")
                     .arg(QString::fromLatin1(QByteArray(1000, '\xa5').toBase64())));
    // The gate may open only once the update is marked as running. Opened sooner, the start could
    // finish first and report COM5 quite properly, and the test would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return hub->updating_firmware; }));
    gate->set_value();
    const auto [topic, msg] = ending(*client, from);
    EXPECT_EQ(topic, QStringLiteral("firmware/error"));
    const QString connected = QStringLiteral(R"({"topic": "serial/status", "msg": "COM5"})");
    // Copied as soon as the ending is seen, so it holds what arrived between the command and that
    // moment. The report expected below may come only later.
    const QStringList during = client->texts.mid(from);
    EXPECT_FALSE(during.contains(connected)) << during.join('\n').toStdString();

    // Back after the update, as after a plug.
    EXPECT_TRUE(waitUntil([&] { return client->texts.mid(from).contains(connected); }, 10000));
}

namespace {

// The bridge with a hand of its own answering the update questions: each question waits in
// `questions` until the test answers it.
class Asked : public Hostile {
  protected:
    void SetUp() override {
        Hostile::SetUp();
        tweakOptions = [this](HubOptions& o) {
            o.download = quickLimits();
            o.download.reach = reach;
            o.update_asker = [this](UpdateQuestion& q) { questions.append(&q); };
        };
    }
    // The questions not answered or ended.
    int open() const {
        int n = 0;
        for (const auto& q : questions)
            if (q && !q->over()) ++n;
        return n;
    }
    bool asked(int n) {
        return waitUntil([&] { return questions.size() >= n; });
    }
    int requests() {
        serverSaid(QString());
        return int(said.split(QLatin1Char('\n')).filter(QStringLiteral("request ")).size());
    }
    std::unique_ptr<TestClient> client;
    void plugAndConnect() {
        bus.plug(boardPort(QStringLiteral("COM5")), &board);
        startBridge();
        ASSERT_TRUE(waitConnected(QStringLiteral("COM5"), board));
        client = connectClient();
    }
    void send(const QJsonObject& args) {
        QJsonObject cmd = args;
        cmd[QStringLiteral("cmd")] = QStringLiteral("update_firmware");
        client->send(QString::fromUtf8(QJsonDocument(cmd).toJson(QJsonDocument::Compact)));
    }

    std::function<Reach(const QHostAddress&)> reach;
    QList<QPointer<UpdateQuestion>> questions;
};

const QString kNotConfirmed = QStringLiteral(
    "the update was not confirmed at the bridge: answer Yes to the bridge's question to allow it");

}  // namespace

// Until the Yes, the server sees no request and the page hears nothing the server could have
// told: a missing file and a good one look the same.
TEST_F(Asked, AUrlUpdateAsksBeforeAnyRequest) {
    plugAndConnect();
    struct Row {
        const char* path;
        bool yes;
        const char* ending;
    } rows[] = {
        {"missing.bin", false, nullptr},
        {"fw.bin", false, nullptr},
        {"missing.bin", true, "download failed: HTTP 404"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + (r.yes ? " yes" : " no"));
        const int from = client->texts.size();
        const int before = requests();
        send({{"url", urlOf(QString::fromLatin1(r.path))}});
        ASSERT_TRUE(asked(questions.size() + 1));
        EXPECT_EQ(questions.last()->text(),
                  QStringLiteral("A local program wants to download firmware %1 from this "
                                 "computer (127.0.0.1) and write it to the board on COM5.")
                      .arg(QString::fromLatin1(r.path)));
        spin(300);
        EXPECT_EQ(requests(), before);
        EXPECT_EQ(client->texts.mid(from), QStringList());
        questions.last()->answer(r.yes);
        const auto end = ending(*client, from);
        EXPECT_EQ(end.second, r.ending ? QString::fromLatin1(r.ending) : kNotConfirmed);
        EXPECT_EQ(requests(), before + (r.yes ? 1 : 0));
        EXPECT_TRUE(firmwareFiles().isEmpty()) << firmwareFiles().keys().join(' ').toStdString();
    }
}

// Refused without a question or a request: credentials in the URL. Refused after the Yes,
// without following: a public server's redirect to this computer (127.0.0.1 stands for a
// public server here).
TEST_F(Asked, CredentialsAndARedirectFromPublicToLocalAreRefused) {
    reach = [](const QHostAddress& a) {
        return a == QHostAddress(QStringLiteral("127.0.0.1")) ? Reach::Public : reachOf(a);
    };
    plugAndConnect();
    for (const QString& url : {QStringLiteral("http://user:secret@127.0.0.1:%1/fw.bin").arg(port),
                               QStringLiteral("http://user@127.0.0.1:%1/fw.bin").arg(port)}) {
        SCOPED_TRACE(url.toStdString());
        EXPECT_EQ(update(*client, {{"url", url}}),
                  std::make_pair(QStringLiteral("firmware/error"),
                                 QStringLiteral("a URL with a user name or password is not "
                                                "fetched")));
    }
    EXPECT_TRUE(questions.isEmpty());
    EXPECT_EQ(requests(), 0);

    const int from = client->texts.size();
    send({{"url", urlOf(QStringLiteral("to-local.bin"))}});
    ASSERT_TRUE(asked(1));
    EXPECT_EQ(questions[0]->text(),
              QStringLiteral("A local program wants to download firmware to-local.bin from "
                             "127.0.0.1 and write it to the board on COM5."));
    questions[0]->answer(true);
    EXPECT_EQ(ending(*client, from).second,
              QStringLiteral("download failed: a public server redirected to this computer or "
                             "the local network (127.0.0.2); such redirects are not followed"));
    EXPECT_EQ(requests(), 1);
    EXPECT_TRUE(firmwareFiles().isEmpty());
}

// The flasher's checks come before the question for a sent file, and before the write for a
// downloaded one; what the page hears names the file, never a path, and carries no tags.
TEST_F(Asked, FilesTheFlasherWouldRefuseAreRefusedByName) {
    plugAndConnect();
    const QString page = QString::fromLatin1(
        QByteArray("<!DOCTYPE html>\n<html><body>Download firmware here</body></html>\n")
            .toBase64());
    const QString webPage = QStringLiteral(
        ": the file is a web page (HTML), not firmware: download the firmware itself, not the "
        "page that links to it");
    const auto [topic, msg] = update(*client, {{"file_name", "page.bin"}, {"file_data", page}});
    EXPECT_EQ(msg, QStringLiteral("page.bin") + webPage);
    const auto notZip =
        update(*client, {{"file_name", "fw.kfpkg"}, {"file_data", QStringLiteral("bm90IGEgemlw")}});
    EXPECT_TRUE(notZip.second.startsWith(
        QStringLiteral("fw.kfpkg: a .kfpkg package is a ZIP archive, and this file is not one")))
        << notZip.second.toStdString();
    EXPECT_TRUE(questions.isEmpty());

    struct Row {
        const char* path;
        QString reason;
    } rows[] = {
        {"page.bin", QStringLiteral("page.bin") + webPage},
        {"empty.bin", QStringLiteral("empty.bin: the file is empty")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        const int from = client->texts.size();
        send({{"url", urlOf(QString::fromLatin1(r.path))}});
        ASSERT_TRUE(asked(questions.size() + 1));
        questions.last()->answer(true);
        EXPECT_EQ(ending(*client, from).second, r.reason);
        for (const QString& text : client->texts.mid(from)) {
            EXPECT_FALSE(text.contains(FirmwareUpdate::folder())) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("[ERROR]"))) << text.toStdString();
        }
        EXPECT_TRUE(firmwareFiles().isEmpty()) << firmwareFiles().keys().join(' ').toStdString();
    }
}

// One question at most, and none left behind: a cancel or the page's going ends it; an answer
// to an ended question changes nothing and says so.
TEST_F(Asked, TheQuestionLivesAsLongAsItsUpdate) {
    plugAndConnect();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const int from = client->texts.size();
        send({{"url", urlOf(QStringLiteral("fw.bin"))}});
        ASSERT_TRUE(asked(round + 1));
        EXPECT_EQ(open(), 1);
        client->send(QStringLiteral(R"({"cmd": "cancel_update"})"));
        EXPECT_EQ(ending(*client, from).second, FirmwareUpdate::kCancelled);
        EXPECT_EQ(open(), 0);
    }
    const int notesBefore = notes.size();
    const int from = client->texts.size();
    // The last one is still there to be answered late (its window would be gone).
    ASSERT_TRUE(questions.last());
    questions.last()->answer(true);
    spin(300);
    EXPECT_EQ(notes.mid(notesBefore), QStringList{kQuestionEnded});
    EXPECT_EQ(client->texts.mid(from), QStringList());
    EXPECT_EQ(requests(), 0);
    EXPECT_FALSE(hub->firmware_update->busy());

    // The page goes while its question is open: the question and the update end with it.
    auto leaving = connectClient();
    leaving->send(QStringLiteral(R"({"cmd": "update_firmware", "url": "%1"})")
                      .arg(urlOf(QStringLiteral("fw.bin"))));
    ASSERT_TRUE(asked(11));
    leaving->ws.close();
    EXPECT_TRUE(waitUntil([&] { return !hub->firmware_update->busy(); }));
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(requests(), 0);
}

// The demo's way: a URL on "localhost"; the question says it is this computer and the download
// reaches the server.
TEST_F(Asked, ALocalhostUrlIsAskedAboutAsThisComputerAndFetched) {
    plugAndConnect();
    const int from = client->texts.size();
    send({{"url", QStringLiteral("http://localhost:%1/fw.bin").arg(port)}});
    ASSERT_TRUE(asked(1));
    EXPECT_EQ(questions[0]->text(),
              QStringLiteral("A local program wants to download firmware fw.bin from this "
                             "computer (localhost) and write it to the board on COM5."));
    questions[0]->answer(true);
    // The board model answers no flasher: the file came and went to the job.
    const auto end = ending(*client, from);
    EXPECT_TRUE(end.second.startsWith(QStringLiteral("flashing failed: ")))
        << end.second.toStdString();
    EXPECT_EQ(requests(), 1);
}

// Over https the request goes to the address looked up, and the certificate is still checked
// against the URL's host name: trusted for "localhost", refused for the bare address, which
// the certificate does not name, and refused outright while it is not trusted.
TEST_F(Hostile, HttpsChecksTheCertificateAgainstTheUrlsHostName) {
    startBridge(fastTiming(), false);
    // openssl's certificate for "localhost" and its key, made before the tests run.
    const QString cert = fixture::path(QStringLiteral("tls/cert.pem"));
    const QString key = fixture::path(QStringLiteral("tls/key.pem"));
    ASSERT_FALSE(QSslCertificate::fromPath(cert).isEmpty()) << cert.toStdString();
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 tlsPort = probe.serverPort();
    probe.close();
    HostProcess tls;  // a Linux program, also for the Windows build
    tls.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tls.start(QStringLiteral(ZC_PYTHON),
              {QStringLiteral("-I"), QStringLiteral(ZC_TEST_SOURCE_DIR "/tls_http.py"),
               QString::number(tlsPort), cert, key});
    ASSERT_TRUE(tls.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return tls.readAllStandardOutput().contains("ready"); }, 15000));
    const QString url = QStringLiteral("https://%1:%2/fw.bin");

    const auto untrusted = fetchUrl(url.arg(QStringLiteral("localhost")).arg(tlsPort));
    EXPECT_FALSE(untrusted.first);
    EXPECT_TRUE(untrusted.second.startsWith(QStringLiteral("cannot connect to localhost: ")))
        << untrusted.second.toStdString();

    const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = before;
    trusting.setCaCertificates(QSslCertificate::fromPath(cert));
    QSslConfiguration::setDefaultConfiguration(trusting);
    const auto named = fetchUrl(url.arg(QStringLiteral("localhost")).arg(tlsPort));
    const auto bare = fetchUrl(url.arg(QStringLiteral("127.0.0.1")).arg(tlsPort));
    QSslConfiguration::setDefaultConfiguration(before);
    tls.kill();
    tls.waitForFinished();

    EXPECT_EQ(named, std::make_pair(true, QString()));
    EXPECT_FALSE(bare.first);
    EXPECT_TRUE(bare.second.startsWith(QStringLiteral("cannot connect to 127.0.0.1: ")))
        << bare.second.toStdString();
}
