#pragma once

// Memory of the bridge's largest buffers (messages of up to 24 MiB, their parsed forms).
namespace largebuffers {

// From now on, buffers of a few MiB and more are given back to the system as soon as they are
// freed. glibc otherwise raises its threshold for that with every such buffer freed, up to
// 32 MiB, and then keeps the freed ones in each thread's heap: a burst of large messages left
// the bridge some 30 MiB above what it held. Once per process; where the allocator needs no
// such hint, nothing.
void returnToSystem();

}  // namespace largebuffers
