// The process's own memory, as the system sees it.
#pragma once

namespace zvr::os {

// Large blocks (captured frames, encoder buffers) get mappings of their own that go back to the
// system when freed, instead of being cut from the allocator's heaps, where each session's sizes
// would leave holes the next session cannot reuse. Called once, before the first session.
void keep_large_blocks_apart();

// Hands memory the process has freed but the allocator still keeps (the free pages of its heaps,
// also those of threads that have ended) back to the system, so that a long-running host does not
// keep the high-water mark of every session it served. Best effort; may take some milliseconds
// with a large heap, so it is called off the runtime's workers.
void release_free_memory();

}  // namespace zvr::os
