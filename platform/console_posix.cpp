#include "platform/textout.h"

// A POSIX terminal shows bytes in the locale's encoding: there is nothing to do beyond them.
bool textout::write_console(std::FILE*, const QString&) {
    return false;
}

void textout::use_parent_console() {}
