#include "largebuffers.h"

#include <malloc.h>

namespace largebuffers {

namespace {

// Buffers of at least this size are mapped on their own and unmapped when freed.
constexpr int kOwnMappingBytes = 4 * 1024 * 1024;

}  // namespace

void returnToSystem() {
    static const bool done = [] {
        // A fixed threshold also stops glibc from moving it (and the trim threshold with it).
        mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
        return true;
    }();
    (void)done;
}

}  // namespace largebuffers
