#include "bridge/app.h"
#include "bridge/board/servedport.h"
#include "bridge/desktop/headless.h"
#include "serial/clock.h"
#include "serial/systemports.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    useOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QString error;
    const QString served = servedport::choose(app.arguments(), &error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "zorvicam-bridge: %s\n", qPrintable(error));
        return 2;
    }
    ServedPorts servedPorts(SystemPorts::instance(), SystemPorts::instance(), served);
    BridgeEnv env{&SystemPorts::instance(), &SystemPorts::instance(), &SteadyClock::instance()};
    if (!served.isEmpty()) {
        env.ports = &servedPorts;
        env.lister = &servedPorts;
    }
    env.servedPort = served;
    return runBridge(app, env);
}
