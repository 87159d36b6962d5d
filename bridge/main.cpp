#include "bridge/app.h"
#include "bridge/board/servedport.h"
#include "bridge/desktop/headless.h"
#include "platform/arguments.h"
#include "platform/textout.h"
#include "serial/clock.h"
#include "serial/systemports.h"
#include "zc_version.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>

namespace {

const char* const kUsage =
    "Usage: zorvicam-bridge [--help] [--version] [--port PORT]\n"
    "Connects a ZorviCam camera board to the browser: watches the USB serial ports, connects\n"
    "the board when it is plugged in and serves ws://localhost:9988/stream and the viewer page\n"
    "at http://localhost:9988/. It lives in the system tray; choose Exit there to end it (or\n"
    "press Ctrl-C where there is no tray).\n"
    "  -h, --help     show this help and exit\n"
    "  -v, --version  show the version and exit\n"
    "  --port PORT    serve the board on PORT (rfc2217://HOST:PORT, socket://HOST:PORT or a\n"
    "                 device path) instead of watching the USB serial ports\n";

// Read before the application object exists, so that --help and --version need no display.
// Any other argument is left to Qt (-platform and the like) and otherwise ignored, as the
// bridge has always done.
void answerHelpAndVersion(const QStringList& arguments) {
    QCommandLineParser parser;
    // "-reverse" and the like are Qt's words, not bundles of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOptions({help, version});
    (void)parser.parse(arguments);
    // On Windows the bridge is a GUI program: its answers go to the console it was typed in.
    if (parser.isSet(help) || parser.isSet(version)) textout::use_parent_console();
    if (parser.isSet(help)) {
        textout::write_local(stdout, QString::fromLatin1(kUsage));
        std::exit(0);
    }
    if (parser.isSet(version)) {
        textout::write_local(stdout, QStringLiteral("zorvicam-bridge " ZC_VERSION "\n"));
        std::exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    answerHelpAndVersion(program_arguments(argc, argv));

    useOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QString error;
    const QString served = servedport::choose(app.arguments(), &error);
    if (!error.isEmpty()) {
        textout::write_local(stderr, QStringLiteral("zorvicam-bridge: %1\n").arg(error));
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
