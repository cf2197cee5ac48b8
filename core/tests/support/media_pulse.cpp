/*
 * Starts a private pulseaudio daemon in a child process, with a null sink and an anonymous unix
 * socket inside a fresh temporary folder, and waits until pactl can reach it. The destructor stops
 * the daemon and deletes the folder. pactl() runs the command-line tool in a child process against
 * that socket and can capture its standard output through a pipe. TonePlayer plays a stereo sine
 * wave into a given server from its own thread, 20 ms at a time, until its destructor sets stop_
 * and joins. ok_ turns false if the stream cannot open or a write fails.
 */
#include "support/media_pulse.h"

#include <errno.h>
#include <fcntl.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace zvr::test {

PulseServer::PulseServer() {
  char tmpl[] = "/tmp/zvr-pulse-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string socket = dir_ + "/native";
  server_ = "unix:" + socket;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Everything the daemon writes (runtime files, its cookie, state) stays in the private folder.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // The daemon's output goes to /dev/null so it does not mix with the test's own output.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string sink = "--load=module-null-sink sink_name=zvr_null rate=48000";
    std::string native = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket;
    // As root the daemon only warns that it is "not intended to be run as root" and runs as a
    // per-user instance; --system=false keeps it out of system mode.
    execlp("pulseaudio", "pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n",
           "--disallow-exit", "--use-pid-file=no", "--disable-shm=true", sink.c_str(), native.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Polls up to 250 times at 20 ms, about 5 s. The socket file must exist and "pactl info" must
  // succeed. A daemon that exits early is reaped and reported at once instead of waiting out the
  // loop.
  for (int i = 0; i < 250; ++i) {
    struct stat st{};
    if (stat(socket.c_str(), &st) == 0 && pactl({"info"}) == 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pulseaudio exited at start");
    }
    usleep(20 * 1000);
  }
  throw std::runtime_error("pulseaudio did not start");
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int PulseServer::pactl(const std::vector<std::string>& args, std::string* out) const {
  int pipe_fds[2] = {-1, -1};
  // The pipe exists only when output is wanted; O_CLOEXEC keeps both ends out of pactl except the
  // write end that dup2 puts on its stdout.
  if (out && pipe2(pipe_fds, O_CLOEXEC) < 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    if (out) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    return -1;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(out ? pipe_fds[1] : devnull, 1);
    dup2(devnull, 2);
    // The C locale keeps the captured labels untranslated, so tests can match them.
    if (out) setenv("LC_ALL", "C", 1);
    std::vector<std::string> all = {"pactl", "--server=" + server_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("pactl", argv.data());
    _exit(127);
  }
  if (out) {
    // The parent's write end must be closed, or read never sees end-of-file after pactl exits.
    close(pipe_fds[1]);
    out->clear();
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out->append(buf, size_t(n));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 when pactl died by a signal (and above, when the pipe or fork failed); 127 means the
  // child's exec of pactl failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TonePlayer::TonePlayer(const std::string& server, double frequency_hz, float amplitude) {
  thread_ = std::thread([this, server, frequency_hz, amplitude] {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    int err = 0;
    // A short playback buffer, like a desktop player's: the default one holds seconds of sound.
    pa_buffer_attr attr{};
    // (uint32_t)-1 lets the server choose these sizes. Only the target length is set: 50 ms of 48
    // kHz stereo S16 is 2400 frames × 4 bytes = 9600 bytes.
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(50 * 1000, &spec));
    pa_simple* s = pa_simple_new(server.c_str(), "zvr-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                 &attr, &err);
    if (!s) {
      ok_ = false;
      return;
    }
    // 960 frames at 48 kHz is 20 ms; left and right are interleaved, so 1920 samples.
    std::vector<int16_t> chunk(960 * 2);  // 20 ms
    uint64_t n = 0;
    // Phase step per frame, about 0.0576 rad at 440 Hz. n counts frames across chunks, so the wave
    // runs on without a jump between chunks.
    const double step = 2 * M_PI * frequency_hz / 48000.0;
    while (!stop_) {
      for (size_t i = 0; i < 960; ++i, ++n) {
        // An amplitude of 0.5 peaks at lround(0.5 × 32767) = 16384.
        auto v = static_cast<int16_t>(std::lround(std::sin(step * double(n)) * amplitude * 32767));
        chunk[2 * i] = chunk[2 * i + 1] = v;
      }
      // pa_simple_write blocks until the server has room, which paces the loop to playback speed.
      if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(int16_t), &err) < 0) {
        ok_ = false;
        break;
      }
    }
    pa_simple_free(s);
  });
}

TonePlayer::~TonePlayer() {
  // The thread sees stop_ only between chunks, so the join waits for the chunk being written to
  // finish.
  stop_ = true;
  thread_.join();
}

}  // namespace zvr::test
