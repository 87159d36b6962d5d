/*
 * _isatty reports a character device by some nonzero value, hence the comparison with zero.
 */
#include "flasher/console/colourchoice.h"

#include <io.h>
#include <stdio.h>

bool stdout_is_terminal() {
    return _isatty(_fileno(stdout)) != 0;
}
