#include "os/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zvr::os {

void keep_large_blocks_apart() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it to the size of each large block freed,
  // after which frame-sized blocks would come from the heaps again. The encoder's buffers (it
  // asks for transparent huge pages on those of 2 MB) and whole frames are above it.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  // Walks every arena, not only the main heap, and returns the whole free pages inside them too.
  malloc_trim(0);
#endif
}

}  // namespace zvr::os
