// The call stack of a thread as return addresses, and their names for a crash report.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zvr::os {

// The calling thread's return addresses, innermost first, starting in the caller; at most `max`
// (up to 256). Cheap: fit to call at every throw.
int capture_stack(void** frames, int max);

struct FrameSymbol {
  std::string name;  // empty when unknown
  std::string file;  // empty when unknown
  size_t line = 0;
};

// Names each return address: function, and source file and line where the program's debugging
// information has them. Slow (seconds on a large program, it reads that information): call it on
// a thread that nothing else waits for.
std::vector<FrameSymbol> symbolize_stack(void* const* frames, int count);

}  // namespace zvr::os
