// Capture → colour conversion → H.264 encode of a changing Xvfb screen, side by side with
// `ffmpeg -f x11grab … -c:v libx264 -preset ultrafast -tune zerolatency` on the same screen in
// the same run. Both are held to the same two cores. Prints frames per second sustained at a
// 30 fps pace and CPU milliseconds per frame, and our CPU per frame over ffmpeg's.
//
//   capture_encode_bench [seconds per run, default 8]
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/av_video_encoder.h"
#include "os/screen_capture.h"
#include "runtime.h"
#include "support/media_fake_track.h"
#include "support/xvfb.h"
#include "video/video_streamer.h"

// Last: Xlib defines macros (Status, None…) that clash with C++ names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Heap allocations of the whole process while counting is on: the steady capture → convert →
// encode path is meant to allocate nothing per frame.
namespace {
std::atomic<bool> g_count_allocs{false};
std::atomic<uint64_t> g_allocs{0};
inline void note_alloc() {
  if (g_count_allocs.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
  note_alloc();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  note_alloc();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  note_alloc();
  return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  note_alloc();
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  note_alloc();
  return __libc_memalign(align, n);
}
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void pin_to(const std::vector<int>& cpus, pid_t pid = 0) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

std::vector<int> cpus_from(int first) {
  std::vector<int> out;
  for (int c = first; c < static_cast<int>(std::thread::hardware_concurrency()); ++c) out.push_back(c);
  if (out.empty()) out.push_back(0);
  return out;
}

// A child process that changes the whole screen about 60 times a second: a textured pixmap scrolled
// across the root window, so that every captured frame differs and has detail to encode.
pid_t start_painter(const std::string& display, int w, int h) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive an interrupted benchmark
  pin_to(cpus_from(2));
  Display* d = XOpenDisplay(display.c_str());
  if (!d) _exit(1);
  Window root = DefaultRootWindow(d);
  int depth = DefaultDepth(d, DefaultScreen(d));
  const int pw = w * 2;
  Pixmap pm = XCreatePixmap(d, root, pw, h, depth);
  std::vector<uint32_t> px(size_t(pw) * h);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < pw; ++x) {
      // Blocks of colour with "text-like" fine detail on top.
      uint32_t block = ((x / 64) * 2654435761u) ^ ((y / 48) * 2246822519u);
      seed = seed * 1664525u + 1013904223u;
      bool ink = ((x / 3 + y / 5) % 7 == 0) && (seed >> 28) > 6;
      px[size_t(y) * pw + x] = ink ? 0x202020u : (block & 0x00f0f0f0u) | 0x000f0f0fu;
    }
  }
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), depth, ZPixmap, 0,
                             reinterpret_cast<char*>(px.data()), pw, h, 32, 0);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, pw, h);
  img->data = nullptr;
  XDestroyImage(img);
  XSync(d, False);
  for (int i = 0;; ++i) {
    XCopyArea(d, pm, root, gc, (i * 7) % w, 0, w, h, 0, 0);
    XSync(d, False);
    std::this_thread::sleep_for(16ms);
  }
}

// The X server this program started (our child), kept off the measured cores so that serving
// the painter does not eat into the budget of the pipeline under test.
void pin_our_xvfb(const std::vector<int>& cpus) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    if (stat >> pid >> comm >> state >> ppid && comm == "(Xvfb)" && ppid == getpid()) pin_to(cpus, std::stoi(pid));
  }
}

struct Stats {
  double allocs_per_frame = -1;
  double fps = 0;
  double cpu_mean = 0, cpu_p50 = 0, cpu_p95 = 0;
  size_t frames = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))];
}

// Our hot path exactly as the capture thread runs it, paced to 30 fps: wait for a changed screen,
// encode it (conversion included), keep the pace.
Stats run_ours(int w, int h, double seconds) {
  Stats s;
  auto monitors = zvr::os::capturable_monitors();
  if (!monitors.ok() || monitors->empty()) return s;
  auto stream = zvr::os::start_screen_capture(monitors->front());
  if (!stream.ok()) {
    std::fprintf(stderr, "capture: %s\n", stream.error().debug().c_str());
    return s;
  }
  zvr::codec::AvVideoEncoder enc;
  if (!enc.init({uint32_t(w), uint32_t(h), 12000, 30, zvr::codec::VideoCodec::H264}).ok()) return s;
  std::vector<uint8_t> out;
  std::vector<double> cpu;
  const auto interval = 33ms;
  auto start = Clock::now(), pace = start;
  double cpu_total_start = process_cpu_ms();
  // Counting starts after the first frame so that one-time set-up (the encoder's first
  // packet, Xlib's buffers) is not charged to every frame.
  bool counting = false;
  size_t counted_frames = 0;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    double c0 = process_cpu_ms();
    zvr::os::CapturedFrame f;
    auto r = (*stream)->next_frame(100ms, &f);
    if (r != zvr::os::ScreenCaptureStream::Wait::Frame) continue;
    zvr::codec::EncodeTexture t{zvr::codec::EncodeTexture::Kind::BgraImage, {f.data, f.stride, f.width, f.height}};
    if (!enc.encode_frame_zero_copy(t, out).ok()) continue;
    cpu.push_back(process_cpu_ms() - c0);
    if (counting) ++counted_frames;
    if (!counting && cpu.size() == 5) {
      counting = true;
      g_allocs = 0;
      g_count_allocs = true;
    }
    auto since = Clock::now() - pace;
    std::this_thread::sleep_for(std::max<Clock::duration>(interval - since, 1ms));
    pace = Clock::now();
  }
  g_count_allocs = false;
  s.allocs_per_frame = counted_frames ? double(g_allocs.load()) / counted_frames : -1;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  s.frames = cpu.size();
  s.fps = s.frames / elapsed;
  s.cpu_mean = (process_cpu_ms() - cpu_total_start) / std::max<size_t>(s.frames, 1);
  s.cpu_p50 = percentile(cpu, 0.5);
  s.cpu_p95 = percentile(cpu, 0.95);
  return s;
}

// The whole streamer (capture thread, frame channel, sender task) into a counting track.
double run_streamer_fps(int w, int h, double seconds) {
  zvr::Runtime rt(2, 2);
  auto track = std::make_shared<zvr::test::RecordingTrack>("screen");
  auto streamer = zvr::video::VideoStreamer::create(track);
  if (!streamer.ok()) return 0;
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto active = std::make_shared<std::atomic<bool>>(true);
  zvr::util::WatchSender<zvr::QualityConfig> quality(zvr::QualityConfig{30, 12000, uint32_t(w), uint32_t(h), true});
  zvr::util::WatchSender<uint32_t> monitor(0);
  zvr::video::VideoStreamer::start_capture_loop(*streamer, rt.executor(), rt.blocking_executor(),
                                                {running, active, quality.subscribe(), monitor.subscribe(), {}});
  std::this_thread::sleep_for(1s);  // first stream, encoder rebuilds
  size_t n0 = track->count();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double fps = (track->count() - n0) / std::chrono::duration<double>(Clock::now() - t0).count();
  running->store(false);
  std::this_thread::sleep_for(300ms);
  return fps;
}

Stats run_ffmpeg(const std::string& display, int w, int h, double seconds) {
  Stats s;
  std::string progress = "/tmp/zvr-bench-ffmpeg-progress.txt";
  std::remove(progress.c_str());
  std::string size = std::to_string(w) + "x" + std::to_string(h);
  std::string duration = std::to_string(seconds);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    pin_to({0, 1});
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "fatal", "-nostats", "-progress", progress.c_str(), "-f",
           "x11grab", "-framerate", "30", "-video_size", size.c_str(), "-i", display.c_str(), "-t", duration.c_str(),
           "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", "12M",
           "-f", "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::ifstream in(progress);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("frame=", 0) == 0) s.frames = std::stoul(line.substr(6));
  }
  double cpu = ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
  s.fps = s.frames / std::max(elapsed, 1e-3);
  s.cpu_mean = cpu / std::max<size_t>(s.frames, 1);
  std::remove(progress.c_str());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  std::printf("capture → convert → encode, changing screen, both pinned to CPUs 0-1, %.0f s per run\n", seconds);
  std::printf("%-10s %-8s %8s %10s %10s %10s %8s\n", "size", "who", "fps", "cpu ms/f", "p50", "p95", "frames");
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{2560, 1440}}) {
    zvr::test::XvfbServer xvfb(std::to_string(w) + "x" + std::to_string(h) + "x24");
    xvfb.make_current();
    pin_our_xvfb(cpus_from(2));
    pid_t painter = start_painter(xvfb.display(), w, h);
    std::this_thread::sleep_for(500ms);
    Stats ff = run_ffmpeg(xvfb.display(), w, h, seconds);
    Stats ours;
    double streamer_fps = 0;
    {
      // Threads made from here on (x264's, the runtime's) inherit the two cores.
      pin_to({0, 1});
      ours = run_ours(w, h, seconds);
      streamer_fps = run_streamer_fps(w, h, seconds);
      pin_to(cpus_from(0));
    }
    kill(painter, SIGTERM);
    waitpid(painter, nullptr, 0);
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::printf("%-10s %-8s %8.1f %10.2f %10.2f %10.2f %8zu\n", size.c_str(), "zavro", ours.fps, ours.cpu_mean,
                ours.cpu_p50, ours.cpu_p95, ours.frames);
    std::printf("%-10s %-8s %8.1f %10.2f %10s %10s %8zu\n", size.c_str(), "ffmpeg", ff.fps, ff.cpu_mean, "-", "-",
                ff.frames);
    std::printf("%-10s streamer end to end: %.1f fps sustained; CPU per frame zavro/ffmpeg = %.2f; "
                "heap allocations per frame (capture, convert, encode): %.2f\n",
                size.c_str(), streamer_fps, ff.cpu_mean > 0 ? ours.cpu_mean / ff.cpu_mean : 0.0, ours.allocs_per_frame);
  }
  return 0;
}
