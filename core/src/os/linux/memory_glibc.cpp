#include "os/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zvr::os {

void release_free_memory() {
#if defined(__GLIBC__)
  // Walks every arena, not only the main heap, and returns the whole free pages inside them too.
  malloc_trim(0);
#endif
}

}  // namespace zvr::os
