/*
 * Sends bytes through a SocketPort to an echo device served over TCP and expects the same bytes
 * back, then checks that failed connections surface as SerialError. The host runs on its own
 * thread, so it can answer while the test thread waits in a read.
 */
#include "serial/socketport.h"
#include "serial/tcpdevicehost.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

namespace {
class Echo : public Device {
public:
    int opens = 0;
    void opened() override { ++opens; }
    void received(const QByteArray& bytes) override { wire()->send(bytes); }
};

// Runs a TcpDeviceHost on a thread of its own.
struct HostThread {
    Echo echo;
    QThread thread;
    TcpDeviceHost* host = nullptr;
    HostThread() {
        host = new TcpDeviceHost(echo);
        host->listen();
        host->moveToThread(&thread);
        thread.start();
    }
    ~HostThread() {
        // The host must be deleted on its own thread while that event loop still runs; after
        // quit() this blocking call would never return.
        QMetaObject::invokeMethod(host, [this] { delete host; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};
}  // namespace

TEST(SocketPort, CarriesBytesBothWaysAndHasNoModemLines) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    HostThread h;
    SocketPort port(h.host->url());
    EXPECT_TRUE(SocketPort::isSocketUrl(h.host->url()));
    port.setDtr(false);  // accepted, no effect
    port.open();
    EXPECT_FALSE(port.hasModemLines());
    port.write("hello");
    EXPECT_EQ(port.read(5, 2.0), QByteArray("hello"));
    // The echo is already consumed, so this read times out and yields an empty array instead of
    // throwing.
    EXPECT_EQ(port.read(1, 0.05), QByteArray());
    port.close();
    EXPECT_THROW(port.write("x"), SerialError);
}

TEST(SocketPort, RefusedConnectionIsASerialError) {
    SocketPort port("socket://127.0.0.1:1");
    EXPECT_THROW(port.open(), SerialError);
    EXPECT_THROW(SocketPort("socket://nohostport").open(), SerialError);
}
