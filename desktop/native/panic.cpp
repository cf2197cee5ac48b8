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

#include <boost/stacktrace/frame.hpp>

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
  for (int i = skip; i < site.count; ++i) {
    // Return addresses point after the call; step back one byte to name the calling line.
    boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(
        reinterpret_cast<uintptr_t>(site.frames[i]) - 1));
    std::string name = f.name();
    std::string src = f.source_file();
    size_t ln = f.source_line();
    if (!located && !is_library_frame(src)) {
      file = src;
      line = ln;
      located = true;
    }
    trace << "    { fn: " << quote(name.empty() ? "<unknown>" : name);
    if (!src.empty()) trace << ", file: " << quote(src) << ", line: " << ln;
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
