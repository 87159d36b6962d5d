#include "descriptors.h"

namespace descriptors {

// Windows keeps sockets outside any per-process table of this kind; a failed accept there is
// reported by Qt, which the listener handles on its own.
bool tableFull() {
    return false;
}

}  // namespace descriptors
