#include "panic.h"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <cxxabi.h>
#include <dlfcn.h>

#include <map>
#include <vector>

#include "runtime.h"

namespace zvr::desktop {

namespace {

constexpr int kMaxFrames = 64;

// The stacks of the most recent throws, keyed by the thrown object. An exception_ptr refers to
// that same object, so a report finds the stack of the throw that created it.
struct ThrowSite {
  const void* object = nullptr;
  int count = 0;
  void* frames[kMaxFrames];
};

std::mutex g_sites_mutex;
std::array<ThrowSite, 128> g_sites;
size_t g_next_site = 0;

}  // namespace

void remember_throw(void* object) {
  ThrowSite site;
  site.object = object;
  site.count = ::backtrace(site.frames, kMaxFrames);
  std::lock_guard g(g_sites_mutex);
  g_sites[g_next_site] = site;
  g_next_site = (g_next_site + 1) % g_sites.size();
}

namespace {

bool find_throw(const void* object, ThrowSite* out) {
  std::lock_guard g(g_sites_mutex);
  for (size_t i = 0; i < g_sites.size(); ++i) {
    const ThrowSite& s = g_sites[(g_next_site + g_sites.size() - 1 - i) % g_sites.size()];
    if (s.object == object && s.count > 0) {
      *out = s;
      return true;
    }
  }
  return false;
}

const void* thrown_object(const std::exception_ptr& e) {
  // libstdc++'s exception_ptr is one pointer to the thrown object.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* p;
  std::memcpy(&p, &e, sizeof p);
  return p;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool is_library_frame(const std::string& file) {
  return file.empty() || file.find("/boost/") != std::string::npos || file.find("/c++/") != std::string::npos;
}

struct Symbol {
  std::string name;
  std::string file;
  size_t line = 0;
};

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

// Names each return address with addr2line, one run per module (offsets are module-relative, so
// position-independent executables and shared libraries both work); dladdr is the fallback.
std::vector<Symbol> symbolize(void* const* frames, int count) {
  std::vector<Symbol> out(count);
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

std::mutex g_report_mutex;

}  // namespace

std::string panic_report_text(std::exception_ptr error) {
  ThrowSite site;
  int skip = 0;
  if (!error || !find_throw(thrown_object(error), &site)) {
    site.count = ::backtrace(site.frames, kMaxFrames);
    skip = 1;  // this function
  } else {
    skip = 2;  // remember_throw and the throw hook
  }

  std::ostringstream trace;
  std::string file = "<unknown>";
  size_t line = 0;
  bool located = false;
  trace << "Backtrace [\n";
  auto symbols = symbolize(site.frames + skip, site.count - skip);
  for (const auto& sym : symbols) {
    if (!located && !is_library_frame(sym.file)) {
      file = sym.file;
      line = sym.line;
      located = true;
    }
    trace << "    { fn: " << quote(sym.name.empty() ? "<unknown>" : sym.name);
    if (!sym.file.empty()) trace << ", file: " << quote(sym.file) << ", line: " << sym.line;
    trace << " },\n";
  }
  trace << "]";

  std::ostringstream info;
  info << "PanicInfo { payload: Any { .. }, location: Location { file: " << quote(file) << ", line: " << line
       << ", col: 0 }, can_unwind: " << (error ? "true" : "false") << ", force_no_backtrace: false }";
  return "Panic occurred: " + info.str() + "\nBacktrace:\n" + trace.str();
}
void report_panic(std::exception_ptr error) {
  std::string text = panic_report_text(error);
  std::lock_guard g(g_report_mutex);
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::ofstream out(std::string(home) + "/Desktop/Zavro-panic.log", std::ios::binary | std::ios::trunc);
    if (out) out << text;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void install_panic_reporter() {
  std::set_terminate([] {
    report_panic(std::current_exception());
    std::abort();
  });
  zvr::set_panic_handler([](const std::string&, std::exception_ptr error) { report_panic(error); });
}

}  // namespace zvr::desktop
