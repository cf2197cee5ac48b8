#include "panic.h"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "os/stack_trace.h"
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
  site.count = os::capture_stack(site.frames, kMaxFrames);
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

// What a report needs from the panicking thread, taken there at once: the stack (of the throw,
// else of the caller), without naming its frames yet.
struct Panic {
  ThrowSite site;
  int skip = 0;
  bool with_exception = false;
};

[[gnu::noinline]] Panic capture_panic(const std::exception_ptr& error) {
  Panic p;
  p.with_exception = static_cast<bool>(error);
  if (error && find_throw(thrown_object(error), &p.site)) {
    p.skip = 2;  // remember_throw and the throw hook
  } else {
    p.site.count = os::capture_stack(p.site.frames, kMaxFrames);
    p.skip = 1;  // this function
  }
  if (p.skip > p.site.count) p.skip = p.site.count;
  return p;
}

std::string report_text(const Panic& p) {
  std::ostringstream trace;
  std::string file = "<unknown>";
  size_t line = 0;
  bool located = false;
  trace << "Backtrace [\n";
  auto symbols = os::symbolize_stack(p.site.frames + p.skip, p.site.count - p.skip);
  for (const auto& sym : symbols) {
    if (!located && !is_library_frame(sym.file)) {
      file = sym.file;
      line = sym.line;
      located = true;
    }
    trace << "    { fn: " << quote(sym.name.empty() ? "<unknown>" : sym.name);
    if (!sym.file.empty()) {
      trace << ", file: " << quote(sym.file) << ", line: " << sym.line;
    } else if (!sym.module.empty()) {
      // Without a line, the raw address: addr2line can name it later from the same build.
      char offset[32];
      std::snprintf(offset, sizeof offset, "+0x%zx", static_cast<size_t>(sym.offset));
      trace << ", addr: " << quote(sym.module + offset);
    }
    trace << " },\n";
  }
  trace << "]";

  std::ostringstream info;
  info << "PanicInfo { payload: Any { .. }, location: Location { file: " << quote(file) << ", line: " << line
       << ", col: 0 }, can_unwind: " << (p.with_exception ? "true" : "false") << ", force_no_backtrace: false }";
  return "Panic occurred: " + info.str() + "\nBacktrace:\n" + trace.str();
}

std::mutex g_report_mutex;

void write_report(const std::string& text) {
  std::lock_guard g(g_report_mutex);
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::ofstream out(std::string(home) + "/Desktop/Zavro-panic.log", std::ios::binary | std::ios::trunc);
    if (out) out << text;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Task panics are named and written on a thread of their own: finding the source lines reads the
// program's debugging information (bounded to a few seconds), which must not hold a runtime
// thread. The thread and its queue live as long as the process (a report may come at any time,
// also during exit).
class Reporter {
 public:
  static Reporter& get() {
    static Reporter* r = new Reporter;
    return *r;
  }
  void post(Panic p) {
    // Started at the first report, not at start-up: a thread made before the program blocks its
    // quit signals would keep them unblocked, and a SIGTERM delivered to it would end the process
    // without the orderly quit. Threads that report have those signals blocked already.
    std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
    {
      std::lock_guard g(mutex_);
      queue_.push_back(std::move(p));
    }
    cv_.notify_one();
  }

 private:
  Reporter() = default;
  void run() {
    for (;;) {
      Panic p;
      {
        std::unique_lock g(mutex_);
        cv_.wait(g, [this] { return !queue_.empty(); });
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      write_report(report_text(p));
    }
  }

  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Panic> queue_;
};

}  // namespace

std::string panic_report_text(std::exception_ptr error) { return report_text(capture_panic(error)); }

void report_panic(std::exception_ptr error) { write_report(report_text(capture_panic(error))); }

void install_panic_reporter() {
  std::set_terminate([] {
    // The process ends right after: named here, there is nothing left to hold.
    report_panic(std::current_exception());
    std::abort();
  });
  Reporter::get();
  zvr::set_panic_handler([](const std::string&, std::exception_ptr error) { Reporter::get().post(capture_panic(error)); });
}

}  // namespace zvr::desktop
