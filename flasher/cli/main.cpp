// The flasher as a program of its own: one job from the command line, its outcome as the exit
// status.

#include "flasher/cli/cli.h"
#include "flasher/cli/interrupt.h"
#include "flasher/console/boardsview.h"
#include "flasher/console/colourchoice.h"
#include "flasher/job/burnlet.h"
#include "flasher/job/tooljob.h"
#include "platform/arguments.h"
#include "platform/textout.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    // Parsed before the application object exists, so that -v and -h answer at once.
    const CommandLine line = parse_command_line(program_arguments(argc, argv));
    if (!line.runJob) {
        textout::write_local(stdout, line.stdOut);
        textout::write_local(stderr, line.stdErr);
        return line.status;
    }

    // The socket:// line uses Qt's network classes, which want an application object.
    QCoreApplication app(argc, argv);

    // Escape codes are for a terminal: into a pipe or a file, and when the user set NO_COLOR,
    // the job runs as if -n had been given.
    JobArgs options = line.options;
    options.noansi = !use_colour(line.options.noansi, stdout_is_terminal(), qgetenv("NO_COLOR"));

    // Several boards (-p given again, or -p all): one job per board, at once.
    if (!options.tools.morePorts.isEmpty() || options.port == QLatin1String("all")) {
        // Ctrl-C cancels every board's job, which closes its port, then ends the program.
        BoardsCancel cancel;
        JobInterrupt boardsInterrupt([&cancel] { return cancel.anyRunning(); },
                                     [&cancel] { cancel.cancelAll(); });
        const int status = run_boards_from_command_line(options, &cancel);
        if (boardsInterrupt.interrupted()) boardsInterrupt.endAsRequested();
        return status;
    }

    Burnlet burnlet;
    burnlet.commandLineArgs = options;
    // Ctrl-C or a termination request cancels the job, which closes the port and removes its
    // temporary folder on its way out; then the program ends as the request asked.
    JobInterrupt interrupt([&burnlet] { return burnlet.running.load(); },
                           [&burnlet] { burnlet.kill(); });

    int status = 0;
    try {
        burnlet.process();
    } catch (const RefusedError& e) {
        // Nothing was written: like a malformed command line, the user has to change it.
        burnlet.endOpenLine();
        burnlet.log({e.message()});
        status = 2;
    } catch (const NeedsBuiltinStubError& e) {
        // A read, erase, verify or info job asked of a stub that does not serve it.
        burnlet.endOpenLine();
        burnlet.log({e.message()});
        status = 2;
    } catch (const FlasherError& e) {
        // An SRAM job reports success this way; the comparison is on the whole text.
        if (e.message() != QLatin1String("Burn SRAM OK")) {
            burnlet.endOpenLine();
            burnlet.log({e.message()});
            // A job that ends while a write or an erase is unfinished says where the flash
            // stopped changing, however it ended: cancel, unplug, retries used up.
            if (!burnlet.damage_note().isEmpty()) burnlet.warn(burnlet.damage_note());
            status = 1;
        }
    } catch (const std::exception& e) {
        // The serial layer's failures (a port that cannot be opened) are errors like the job's.
        burnlet.endOpenLine();
        burnlet.log({burnlet.errorText({QString::fromUtf8(e.what())})});
        if (!burnlet.damage_note().isEmpty()) burnlet.warn(burnlet.damage_note());
        status = 1;
    }
    if (interrupt.interrupted()) interrupt.endAsRequested();
    return status;
}
