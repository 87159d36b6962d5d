#include "bridge/app.h"
#include "bridge/desktop/headless.h"
#include "serial/clock.h"
#include "serial/systemports.h"

#include <QApplication>

int main(int argc, char** argv) {
    useOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    BridgeEnv env{&SystemPorts::instance(), &SystemPorts::instance(), &SteadyClock::instance()};
    return runBridge(app, env);
}
