// The process's own memory, as the system sees it.
#pragma once

namespace zvr::os {

// Hands memory the process has freed but the allocator still keeps (the free pages of its heaps,
// also those of threads that have ended) back to the system, so that a long-running host does not
// keep the high-water mark of every session it served. Best effort; may take some milliseconds
// with a large heap, so it is called off the runtime's workers.
void release_free_memory();

}  // namespace zvr::os
