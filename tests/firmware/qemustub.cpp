/*
 * Runs the flash stub's image in a QEMU process and lets a test look at that machine's flash from
 * outside. Construction writes a patterned preload file, picks two loopback ports, starts QEMU and
 * returns once both ports listen. The machine then waits until someone connects to the serial URL.
 * Each flash read opens its own QMP connection, has QEMU dump guest memory into the temporary
 * folder and loads that file.
 */
#include "tests/firmware/qemustub.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <stdexcept>
#include <tuple>
#include <utility>

namespace {

// Two distinct ports that nothing listens on now; both probes stay open until both are
// chosen, so the system cannot hand out the same port twice.
std::pair<quint16, quint16> freePorts() {
    QTcpServer first, second;
    if (!first.listen(QHostAddress::LocalHost, 0) || !second.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free TCP port");
    return {first.serverPort(), second.serverPort()};
}

// True when a socket on this machine listens on `port` over IPv4 (Linux socket table).
bool isListening(quint16 port) {
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly)) throw std::runtime_error("no /proc/net/tcp");
    // The table gives addresses as hex IP:PORT with four upper-case digits, so port 8080 is
    // matched as :1F90. Field 3 is the socket state, and 0A means listening.
    const QByteArray local = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1].endsWith(local) && fields[3] == "0A") return true;
    }
    return false;
}

// QMP answers one JSON object per line; events may come in between.
QJsonObject readReply(QTcpSocket& socket) {
    for (;;) {
        // Parsing waits for a full line, because a reply can arrive split over several reads. The
        // 30 seconds apply to each wait for data, not to the whole reply.
        while (!socket.canReadLine())
            if (!socket.waitForReadyRead(30000)) throw std::runtime_error("QMP went silent");
        const QJsonObject reply = QJsonDocument::fromJson(socket.readLine()).object();
        if (reply.contains("return") || reply.contains("error") || reply.contains("QMP"))
            return reply;
    }
}

}  // namespace

QemuStub::QemuStub(const QString& image) {
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
    QByteArray preload(kPreloadSize, '\0');
    for (int i = 0; i < kPreloadSize; ++i) preload[i] = patternAt(quint32(i));
    QFile file(dir_.filePath("preload.bin"));
    if (!file.open(QIODevice::WriteOnly) || file.write(preload) != preload.size())
        throw std::runtime_error("cannot write the flash preload");
    // Closing writes out Qt's buffer, so QEMU finds the whole preload when it loads the file.
    file.close();

    std::tie(serialPort_, qmpPort_) = freePorts();
    // With stderr merged into stdout, the readAll() below can put QEMU's error messages into the
    // exception.
    qemu_.setProcessChannelMode(QProcess::MergedChannels);
    // force-raw stops the loader from probing the preload for an image format, so its bytes land
    // unchanged at the flash base.
    qemu_.start("qemu-system-riscv64",
                {"-machine", "sifive_u", "-bios", "none", "-device",
                 "loader,file=" + image + ",addr=0x80000000", "-device",
                 QString("loader,file=%1,addr=0x%2,force-raw=on")
                     .arg(file.fileName())
                     .arg(kFlashBase, 0, 16),
                 "-display", "none", "-monitor", "none", "-qmp",
                 QString("tcp:127.0.0.1:%1,server=on,wait=off").arg(qmpPort_), "-serial",
                 QString("tcp:127.0.0.1:%1,server=on,wait=on").arg(serialPort_)});
    if (!qemu_.waitForStarted(30000)) throw std::runtime_error("qemu-system-riscv64 did not start");
    // A trial connection to the serial socket would be the one QEMU waits for, so the
    // kernel's socket table tells when both sockets listen.
    QElapsedTimer waited;
    waited.start();
    while (!isListening(serialPort_) || !isListening(qmpPort_)) {
        if (qemu_.state() != QProcess::Running || waited.elapsed() > 30000)
            throw std::runtime_error("QEMU did not come up: " + qemu_.readAll().toStdString());
        QThread::msleep(50);
    }
}

QemuStub::~QemuStub() {
    qemu_.kill();
    qemu_.waitForFinished(10000);
}

QString QemuStub::serialUrl() const {
    return QString("socket://127.0.0.1:%1").arg(serialPort_);
}

QByteArray QemuStub::qmp(const QByteArray& command) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, qmpPort_);
    if (!socket.waitForConnected(10000)) throw std::runtime_error("QMP not reachable");
    readReply(socket);  // greeting
    // QMP accepts no other command on a connection until capabilities have been negotiated.
    socket.write(R"({"execute":"qmp_capabilities"})"
                 "\n");
    readReply(socket);
    socket.write(command + "\n");
    const QJsonObject reply = readReply(socket);
    if (reply.contains("error"))
        throw std::runtime_error("QMP: " + QJsonDocument(reply).toJson().toStdString());
    return QJsonDocument(reply).toJson();
}

QByteArray QemuStub::flash(quint32 address, int length) {
    const QString path = dir_.filePath("dump.bin");
    // A dump left by an earlier call must not pass for this one if QEMU writes nothing.
    QFile::remove(path);
    // QEMU itself writes the file, from flash base plus offset: address 0x1000 is read at
    // 0x81001000. JSON has no hex numbers, so the value goes in as decimal.
    qmp(QString(R"({"execute":"pmemsave","arguments":{"val":%1,"size":%2,"filename":"%3"}})")
            .arg(quint64(kFlashBase) + address)
            .arg(length)
            .arg(path)
            .toUtf8());
    QFile dump(path);
    if (!dump.open(QIODevice::ReadOnly)) throw std::runtime_error("QMP wrote no dump");
    return dump.readAll();
}
