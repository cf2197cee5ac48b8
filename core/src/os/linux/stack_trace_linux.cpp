// Return addresses from glibc's backtrace(); names from addr2line (binutils), one run per module,
// with dladdr's symbol names where addr2line has none.
#include "os/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

namespace zvr::os {

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

}  // namespace

int capture_stack(void** frames, int max) {
  if (max <= 0) return 0;
  void* all[257];
  const int want = max < 256 ? max + 1 : 256;
  int n = ::backtrace(all, want);
  // Not a tail call: the first address is then always this function's own, and is left out.
  asm volatile("" ::: "memory");
  int out = 0;
  for (int i = 1; i < n && out < max; ++i) frames[out++] = all[i];
  return out;
}

// Offsets are module-relative, so position-independent executables and shared libraries both work.
std::vector<FrameSymbol> symbolize_stack(void* const* frames, int count) {
  std::vector<FrameSymbol> out(count > 0 ? static_cast<size_t>(count) : 0);
  std::map<std::string, std::vector<std::pair<int, uintptr_t>>> by_module;
  for (int i = 0; i < count; ++i) {
    // A return address points after the call; one byte back names the calling line.
    uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fname) continue;
    if (info.dli_sname) out[i].name = demangle(info.dli_sname);
    by_module[info.dli_fname].push_back({i, pc - reinterpret_cast<uintptr_t>(info.dli_fbase)});
  }
  for (const auto& [module, entries] : by_module) {
    std::string cmd = "addr2line -C -f -e " + shell_quote(module);
    char buf[32];
    for (const auto& [i, offset] : entries) {
      std::snprintf(buf, sizeof buf, " 0x%zx", static_cast<size_t>(offset));
      cmd += buf;
    }
    cmd += " 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) continue;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    ::pclose(pipe);
    std::istringstream lines(text);
    for (const auto& [i, offset] : entries) {
      std::string fn, where;
      if (!std::getline(lines, fn) || !std::getline(lines, where)) break;
      if (fn != "??") out[i].name = fn;
      size_t colon = where.rfind(':');
      if (colon != std::string::npos && where.compare(0, 2, "??") != 0) {
        out[i].file = where.substr(0, colon);
        out[i].line = std::strtoul(where.c_str() + colon + 1, nullptr, 10);
      }
    }
  }
  return out;
}

}  // namespace zvr::os
