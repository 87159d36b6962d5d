// The burnlet program against the chip simulator with one fault at a time on every request of
// both write paths, plus a weak flash page and a host that is stopped for a while. Whatever
// happens, a job never ends with status 0 over a flash that does not hold the image.

#include "tests/common/lineends.h"
#include "tests/flasher/programrun.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <signal.h>

namespace {

// How a row must end: status 0 with the image in flash, or a non-zero status with a message
// matching `cause`.
struct Row {
    QString name;
    QStringList simArgs;
    bool plain = false;  // the stub answers like one that is not our own
    QString stallAt;     // the host is stopped for 5 s once its output shows this
    QString cause;       // empty: the job must succeed
    QString mustSay;     // a line the output must hold
    int stepDowns = -1;  // how many times the output says a rate does not work (-1: any)
};

struct Outcome {
    int status = -1;
    QString out;
    bool flashExact = false;
    QString problem;  // what went wrong in running the row itself
};

QByteArray le32(quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

// Five 64 KiB blocks of image once framed: flag, length, body, SHA-256.
QByteArray firmware() {
    QByteArray b(300000, Qt::Uninitialized);
    for (int i = 0; i < b.size(); ++i) b[i] = char((i * 131 + i / 251) & 0xFF);
    return b;
}

QByteArray expectedFlash(const QByteArray& body) {
    QByteArray image(1, '\0');
    image += le32(quint32(body.size())) + body;
    image += QCryptographicHash::hash(image, QCryptographicHash::Sha256);
    QByteArray flash(16 * 1024 * 1024, char(0xFF));
    const int framed = (image.size() + 65535) / 65536 * 65536;
    flash.replace(0, framed, image + QByteArray(framed - image.size(), '\0'));
    return flash;
}

Outcome runRow(const Row& row, const QByteArray& fw, const QByteArray& expected) {
    Outcome o;
    QTemporaryDir dir;
    const QString dump = dir.filePath("flash.bin");
    const QString fwPath = dir.filePath("fw.bin");
    {
        QFile f(fwPath);
        if (!f.open(QIODevice::WriteOnly)) return {-1, {}, false, "cannot write the firmware"};
        f.write(fw);
    }
    QProcess sim;
    QStringList simArgs{"--port", "0", "--dump-flash", dump};
    if (row.plain) simArgs << "--no-extensions";
    sim.start(QStringLiteral(K210SIM_PATH), simArgs + row.simArgs);
    QString url;
    QElapsedTimer t;
    t.start();
    QByteArray seen;
    while (url.isEmpty() && t.elapsed() < 20000 && sim.state() != QProcess::NotRunning) {
        sim.waitForReadyRead(200);
        seen += sim.readAllStandardOutput();
        const auto m = QRegularExpression("listening on (socket://\\S+)").match(seen);
        if (m.hasMatch()) url = m.captured(1);
    }
    if (url.isEmpty()) return {-1, QString::fromUtf8(sim.readAllStandardError()), false, "no sim"};

    QProcess burnlet;
    giveNoInput(burnlet);
    burnlet.start(QStringLiteral(BURNLET_PATH), {"-n", "-p", url, "-b", "1500000", fwPath});
    QByteArray out;
    bool stalled = false;
    t.restart();
    while (burnlet.state() != QProcess::NotRunning && t.elapsed() < 240000) {
        burnlet.waitForFinished(100);
        out += burnlet.readAllStandardOutput();
        // Stopped (as by Ctrl-Z) while the stub works on a block, continued 5 s later.
#ifndef _WIN32  // stopping another process (SIGSTOP): POSIX only
        if (!row.stallAt.isEmpty() && !stalled && out.contains(row.stallAt.toUtf8())) {
            stalled = true;
            ::kill(pid_t(burnlet.processId()), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            ::kill(pid_t(burnlet.processId()), SIGCONT);
        }
#endif
    }
    if (burnlet.state() != QProcess::NotRunning) {
        burnlet.kill();
        burnlet.waitForFinished();
        o.problem = "burnlet did not finish";
    }
    out += burnlet.readAllStandardOutput();
    o.out = lineEnds(out);
    o.status = burnlet.exitStatus() == QProcess::NormalExit ? burnlet.exitCode() : -1;
    if (!row.stallAt.isEmpty() && !stalled) o.problem = "the job ended before it could be stopped";

    stopSimulator(sim);
    QFile f(dump);
    o.flashExact = f.open(QIODevice::ReadOnly) && f.readAll() == expected;
    return o;
}

// Each op's reply budget is exceeded by this much lateness: the ISP greeting waits 0.5 s,
// most requests 3 s, a flash write or a data packet the stub's worst case for a block (about
// 10 s).
QString lateness(int op) {
    switch (op) {
        case 0xC2:
            return "1";
        case 0xD4:
        case 0xD9:
        case 0xDA:
            return "12";
        default:
            return "4";
    }
}

std::vector<Row> rows() {
    struct Op {
        int op;
        int skip;  // matching requests left alone first: a fault in the middle of the job
        bool plain;
    };
    const Op ops[] = {
        {0xC2, 0, false}, {0xC3, 3, false}, {0xD2, 0, false}, {0xD6, 0, false}, {0xD7, 0, false},
        {0xD8, 0, false}, {0xD9, 2, false}, {0xDA, 0, false}, {0xDE, 0, false}, {0xD2, 0, true},
        {0xD6, 0, true},  {0xD7, 0, true},  {0xD4, 2, true},
    };
    std::vector<Row> out;
    for (const Op& op : ops) {
        const QString id = QString::number(op.op, 16);
        const QString where = QString::number(op.skip);
        auto once = [&](const QString& kind) { return id + ":" + kind + ":" + where + ":1"; };
        const QString path = op.plain ? "plain" : "fast";
        const QStringList kinds{"silent",         "late=" + lateness(op.op),
                                "corrupt-escape", "short",
                                "empty",          op.op == 0xD6 ? "refuse=e3" : "refuse=e2"};
        for (const QString& kind : kinds) {
            Row r{path + " " + id + " " + kind,
                  {"--flash-timing", "none", "--fault", once(kind)},
                  op.plain,
                  {},
                  {},
                  {}};
            if (op.op == 0xD6 && kind.startsWith("refuse"))
                r.mustSay = "[WARN] the stub refused 1500000 baud; going on at 115200 baud";
            out.push_back(r);
        }
        Row unplug{path + " " + id + " unplug",
                   {"--flash-timing", "none", "--fault", once("unplug")},
                   op.plain,
                   {},
                   "the port went away|connection closed|stopped at 0x[0-9a-f]{8}: the flash is "
                   "partly written; run the same command again",
                   {}};
        // Unplugged in the middle of the writes: the job also says that the flash is partly
        // written and where it stopped.
        if (op.op == 0xD4 || op.op == 0xD9) {
            unplug.cause =
                "stopped at 0x[0-9a-f]{8}: the flash is partly written; run the same command again";
            unplug.mustSay = "Stopped: the port went away";
        }
        out.push_back(unplug);
    }
    // A refusal of the rate that arrives after the host's pause (a slow network port): the
    // host goes back to the rate the stub kept.
    out.push_back({"fast d6 refusal after the pause",
                   {"--flash-timing", "none", "--fault", "d6:refuse=e3+0.3:0:1"},
                   false,
                   {},
                   {},
                   "[WARN] the stub refused 1500000 baud; going on at 115200 baud"});
    for (bool plain : {false, true}) {
        const QString path = plain ? "plain" : "fast";
        out.push_back({path + " weak page",
                       {"--flash-timing", "none", "--weak-page", "0x30010"},
                       plain,
                       {},
                       // The frame that does not read back is where the flash stopped.
                       "stopped at 0x00030000: the flash is partly written; run the same "
                       "command again",
                       plain ? "Error Count Exceeded" : "0x00030000: the flash does not read back"});
        // The stub's typical flash times keep it busy while the host is stopped.
        out.push_back({path + " host stopped for 5 s while writing",
                       {"--flash-timing", "typical"},
                       plain,
                       "Programming BIN:",
                       {},
                       {}});
    }
    // A line that garbles frames above 921,600 baud: the rate asked for fails its line check,
    // host and stub step down together once and the job goes on.
    const QString stepDown = "[WARN] 1500000 baud does not work on this line; going on at 921600 baud";
    // Without garbling, no rate steps down.
    out.push_back({"fast line without garbling", {"--flash-timing", "none"}, false, {}, {}, {}, 0});
    for (const char* share : {"1", "0.3"})
        out.push_back({QStringLiteral("fast line garbling %1 of its frames above 921600").arg(share),
                       {"--flash-timing", "none", "--garble-above", QStringLiteral("921600:") + share},
                       false,
                       {},
                       {},
                       stepDown,
                       1});
    // The same line, garbling only once the rate has proved itself and the writes run: three
    // failed exchanges in a row step down once, and the writes resume. (A socket carries no
    // rates, so the host may meet the stub at a rate the stub has left and end lower than
    // 921,600; the job tests on the fake line see the exact rate.)
    out.push_back({"fast line garbling above 921600 from the middle of the writes",
                   {"--flash-timing", "none", "--garble-above", "921600:1:24"},
                   false,
                   {},
                   {},
                   "[WARN] 1500000 baud does not work on this line; going on at",
                   1});
    // Garbling at every rate from the middle of the writes: no rate proves itself, and the job
    // fails.
    out.push_back({"fast line garbling at every rate from the middle of the writes",
                   {"--flash-timing", "none", "--garble-above", "1:1:60"},
                   false,
                   {},
                   "did not answer|partly written",
                   {}});
    // Stopped longer than the 3 s a memory frame's reply may take: the reply is waiting when
    // the host goes on. The line is paced so that the stub's download lasts about a second.
    out.push_back({"host stopped for 5 s while loading the stub",
                   {"--flash-timing", "none", "--paced", "115200"},
                   false,
                   "Downloading ISP:",
                   {},
                   {}});
#ifdef _WIN32  // stopping another process (SIGSTOP): POSIX only
    std::erase_if(out, [](const Row& r) { return !r.stallAt.isEmpty(); });
#endif
    return out;
}

TEST(Faults, NoJobEndsWithStatusZeroOverAWrongFlash) {
    const std::vector<Row> table = rows();
    const QByteArray fw = firmware();
    const QByteArray expected = expectedFlash(fw);
    std::vector<Outcome> outcomes(table.size());
    std::atomic<size_t> next{0};
    // Rows mostly wait on time-outs: several run side by side.
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < table.size();)
                outcomes[i] = runRow(table[i], fw, expected);
        });
    for (std::thread& w : workers) w.join();

    for (size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(row.name.toStdString());
        EXPECT_EQ(o.problem, QString()) << o.out.toStdString();
        if (o.status == 0) {
            EXPECT_TRUE(o.flashExact) << "status 0 over a wrong flash\n" << o.out.toStdString();
        }
        if (row.cause.isEmpty()) {
            EXPECT_EQ(o.status, 0) << o.out.toStdString();
            EXPECT_TRUE(o.out.endsWith("[INFO] Rebooting... \n")) << o.out.toStdString();
        } else {
            EXPECT_NE(o.status, 0) << o.out.toStdString();
            const QString last = o.out.trimmed().section('\n', -1);
            EXPECT_TRUE(QRegularExpression(row.cause).match(last).hasMatch()) << last.toStdString();
            EXPECT_FALSE(o.out.contains("Rebooting")) << o.out.toStdString();
        }
        if (!row.mustSay.isEmpty()) {
            EXPECT_TRUE(o.out.contains(row.mustSay)) << o.out.toStdString();
        }
        if (row.stepDowns >= 0) {
            EXPECT_EQ(o.out.count("does not work on this line"), row.stepDowns)
                << o.out.toStdString();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
