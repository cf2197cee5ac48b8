// Capture → colour conversion → H.264 encode of a changing Xvfb screen, side by side with
// `ffmpeg -f x11grab … -c:v libx264 -preset ultrafast -tune zerolatency` on the same screen in
// the same run. Both are held to the same two cores. Prints frames per second sustained at a
// 30 fps pace and CPU milliseconds per frame, and our CPU per frame over ffmpeg's.
// Before that, the encoder alone on a detailed 1920x1080 desktop (no X server): CPU, wall time,
// context switches and bytes per frame by libx264 thread count for a still screen, a textured box
// moving over it (only the box's area converted) and a scrolling whole screen, and the quality
// (luma PSNR) of presets at the bitrate cap.
//
//   capture_encode_bench [seconds per run, default 8]      everything
//   capture_encode_bench encoder                           the encoder part only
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
#include <cstring>
#include <optional>
#include <span>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/av_video_encoder.h"
#include "support/media_h264.h"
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
    zvr::codec::EncodeTexture t{zvr::codec::EncodeTexture::Kind::BgraImage,
                                {f.data, f.stride, f.width, f.height, f.changed}};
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

// A synthetic 1920x1080 screen for the encoder alone: a detailed desktop and what changes on it.
struct Scene {
  static constexpr int kW = 1920, kH = 1080, kBoxW = 480, kBoxH = 360, kBoxY = 400;
  std::vector<uint8_t> desktop = zvr::test::detailed_picture(kW * 2, kH);  // twice as wide, to scroll
  std::vector<uint8_t> box = zvr::test::detailed_picture(kBoxW + 3, kBoxH);
  std::vector<uint8_t> screen = std::vector<uint8_t>(size_t(kW) * kH * 4);
  zvr::util::PixelRect changed[1];

  void blit(const std::vector<uint8_t>& from, int from_w, int fx, int fy, int x, int y, int w, int h) {
    for (int row = 0; row < h; ++row) {
      std::memcpy(&screen[(size_t(y + row) * kW + x) * 4], &from[(size_t(fy + row) * from_w + fx) * 4], size_t(w) * 4);
    }
  }
  // Frame k of a scene; the changed parts in `changed` (empty span: all).
  std::span<const zvr::util::PixelRect> frame(const std::string& scene, int k) {
    if (scene == "scroll" || k == 0) {
      blit(desktop, kW * 2, scene == "scroll" ? (k * 7) % kW : 0, 0, 0, 0, kW, kH);
      return {};
    }
    if (scene == "still") return {changed, 0};
    int old_x = 200 + ((k - 1) * 8) % (kW - kBoxW - 200), x = 200 + (k * 8) % (kW - kBoxW - 200);
    blit(desktop, kW * 2, old_x, kBoxY, old_x, kBoxY, kBoxW, kBoxH);
    blit(box, kBoxW + 3, k % 3, 0, x, kBoxY, kBoxW, kBoxH);
    changed[0] = zvr::util::PixelRect{old_x, kBoxY, kBoxW, kBoxH}.unite({x, kBoxY, kBoxW, kBoxH});
    return {changed, 1};
  }
};

struct EncoderRun {
  double cpu_ms = 0, wall_ms = 0, switches = 0, bytes = 0, psnr = 0;
};

EncoderRun run_encoder(Scene& sc, const std::string& scene, int threads, const std::string& preset, int frames) {
  EncoderRun out;
  zvr::codec::AvVideoEncoder::Options options;
  options.hardware = {};
  options.threads = threads;
  options.preset = preset;
  zvr::codec::AvVideoEncoder enc(options);
  if (!enc.init({Scene::kW, Scene::kH, 12000, 30, zvr::codec::VideoCodec::H264}).ok()) return out;
  zvr::test::H264Decoder dec;
  std::optional<zvr::test::DecodedFrame> last;
  std::vector<uint8_t> au;
  const int warm = 10;
  double cpu = 0, wall = 0, bytes = 0;
  rusage r0{}, r1{};
  for (int k = 0; k < warm + frames; ++k) {
    auto changed = sc.frame(scene, k);
    if (k == warm) getrusage(RUSAGE_SELF, &r0);
    double c0 = process_cpu_ms();
    auto w0 = Clock::now();
    bool ok = scene == "still" && k > 0
                  ? enc.encode_kept_frame(au).ok()
                  : enc.encode_frame_zero_copy({zvr::codec::EncodeTexture::Kind::BgraImage,
                                                {sc.screen.data(), size_t(Scene::kW) * 4, Scene::kW, Scene::kH, changed}},
                                               au)
                        .ok();
    if (!ok) return out;
    if (k >= warm) {
      cpu += process_cpu_ms() - c0;
      wall += std::chrono::duration<double, std::milli>(Clock::now() - w0).count();
      bytes += double(au.size());
    }
    if (auto f = dec.decode(au)) last = std::move(f);
  }
  getrusage(RUSAGE_SELF, &r1);
  out.cpu_ms = cpu / frames;
  out.wall_ms = wall / frames;
  out.bytes = bytes / frames;
  out.switches = double(r1.ru_nvcsw + r1.ru_nivcsw - r0.ru_nvcsw - r0.ru_nivcsw) / frames;
  if (last) out.psnr = zvr::test::luma_psnr(*last, sc.screen);
  return out;
}

void encoder_sweep() {
  Scene sc;
  std::printf("encoder alone, 1920x1080 detailed desktop, 12 Mbit/s cap, 30 frames per figure (the process's CPU;\n"
              "context switches are the process's own, per frame; PSNR of the last frame)\n");
  std::printf("%-8s %-8s %-10s %8s %8s %9s %9s %8s\n", "scene", "threads", "preset", "cpu ms", "wall ms", "switches",
              "bytes", "PSNR");
  auto row = [&](const std::string& scene, int threads, const std::string& preset) {
    EncoderRun r = run_encoder(sc, scene, threads, preset, 30);
    std::printf("%-8s %-8d %-10s %8.2f %8.2f %9.1f %9.0f %8.1f\n", scene.c_str(), threads, preset.c_str(), r.cpu_ms,
                r.wall_ms, r.switches, r.bytes, r.psnr);
  };
  for (const char* scene : {"still", "box", "scroll"}) {
    for (int threads : {1, 2, 3, 4, 8}) row(scene, threads, "ultrafast");
  }
  const int chosen = zvr::codec::software_encoder_threads(Scene::kW, Scene::kH);
  for (const char* scene : {"box", "scroll"}) {
    for (const char* preset : {"ultrafast", "superfast", "veryfast"}) row(scene, chosen, preset);
  }
  std::printf("chosen for 1920x1080 here: %d threads\n\n", chosen);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "encoder") {
    encoder_sweep();
    return 0;
  }
  encoder_sweep();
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
