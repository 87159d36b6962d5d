#include "largebuffers.h"

namespace largebuffers {

// Windows' heap maps blocks of this size on their own and gives them back when freed.
void returnToSystem() {}

}  // namespace largebuffers
