// The call stack of a thread as return addresses, and their names for a crash report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvr::os {

// The calling thread's return addresses, innermost first, starting in the caller; at most `max`
// (up to 256). Cheap: fit to call at every throw.
int capture_stack(void** frames, int max);

struct FrameSymbol {
  std::string name;    // empty when unknown
  std::string file;    // empty when unknown
  size_t line = 0;
  std::string module;  // the file the code was loaded from; empty when unknown
  uintptr_t offset = 0;  // the address as the module's own tools name it (e.g. addr2line -e module)
};

// How long naming the frames may look for source lines before it gives up on them.
inline constexpr std::chrono::milliseconds kSourceLineBudget{8000};

// Names each return address: the function from its module's symbol table (read from the file in
// milliseconds), and for the program's own frames the source file and line from its debugging
// information. Reading that information can take seconds on a busy machine: past
// `line_budget` the frames keep their names, modules and offsets without lines. Call it on a
// thread that nothing else waits for.
std::vector<FrameSymbol> symbolize_stack(void* const* frames, int count,
                                         std::chrono::milliseconds line_budget = kSourceLineBudget);

}  // namespace zvr::os
