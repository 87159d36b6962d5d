/*
 * Any one of the three inputs can veto colour; an unset NO_COLOR counts like an empty one.
 */
#include "flasher/console/colourchoice.h"

bool use_colour(bool noansi, bool stdoutIsTerminal, const QByteArray& noColor) {
    return !noansi && stdoutIsTerminal && noColor.isEmpty();
}
