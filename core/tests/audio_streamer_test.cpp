#include <gtest/gtest.h>
#include <opus/opus.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <future>

#include "audio/audio_streamer.h"
#include "runtime.h"
#include "support/media_fake_track.h"
#include "support/media_pulse.h"
#include "support/media_temp_home.h"

namespace zvr::audio {
namespace {

using namespace std::chrono_literals;

TEST(AudioConvert, FloatToS16) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {1.5f, 32767}, {-1.5f, -32768},
               {0.99999f, 32766}, {0.0f, 0},     {-0.00001f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767}};
  for (const auto& c : cases) EXPECT_EQ(float_to_s16(c.in), c.out) << c.in;
}

TEST(AudioConvert, BufferLayouts) {
  std::vector<float> left(1024, 0.5f), right(1000, -0.5f), mono(960, 0.25f), inter = {0.1f, -0.1f, 0.2f, -0.2f};
  struct Case {
    const char* name;
    std::vector<FloatBuffer> buffers;
    size_t values;
    std::vector<int16_t> head;
  } cases[] = {
      {"planar, shorter right wins", {{left.data(), 1024, 1}, {right.data(), 1000, 1}}, 2000, {16383, -16383}},
      {"planar, third buffer ignored", {{left.data(), 4, 1}, {right.data(), 4, 1}, {mono.data(), 4, 1}}, 8, {16383, -16383}},
      {"planar, one side without data", {{left.data(), 4, 1}, {nullptr, 4, 1}}, 0, {}},
      {"mono duplicated", {{mono.data(), 960, 1}}, 1920, {8191, 8191}},
      {"interleaved as is", {{inter.data(), 4, 2}}, 4, {3276, -3276, 6553, -6553}},
      {"nothing", {}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> pcm;
    append_stereo(c.buffers, pcm);
    EXPECT_EQ(pcm.size(), c.values) << c.name;
    for (size_t i = 0; i < c.head.size() && i < pcm.size(); ++i) EXPECT_EQ(pcm[i], c.head[i]) << c.name << " " << i;
  }
}

TEST(AudioConvert, FramesAreCutFromTheFront) {
  struct Case {
    size_t values;
    size_t frames;
    size_t left;
  } cases[] = {{1919, 0, 1919}, {1920, 1, 0}, {3000, 1, 1080}, {3840, 2, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    std::vector<int16_t> pcm(c.values);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i);
    std::vector<int16_t> firsts;
    EXPECT_EQ(take_frames(pcm, [&](const int16_t* f) { firsts.push_back(f[0]); }), c.frames) << c.values;
    EXPECT_EQ(pcm.size(), c.left) << c.values;
    for (size_t k = 0; k < firsts.size(); ++k) EXPECT_EQ(firsts[k], int16_t(k * kFrameSamples));
    if (!pcm.empty()) {
      EXPECT_EQ(pcm[0], int16_t(c.frames * kFrameSamples));  // the rest keeps its order
    }
  }
  // A mono buffer of 960 samples is exactly one frame.
  std::vector<float> mono(960, 0.1f);
  FloatBuffer b{mono.data(), mono.size(), 1};
  std::vector<int16_t> pcm;
  append_stereo(std::span<const FloatBuffer>(&b, 1), pcm);
  EXPECT_EQ(take_frames(pcm, [](const int16_t*) {}), 1u);
  EXPECT_TRUE(pcm.empty());
}

// Frequency of the left channel by counting rising zero crossings.
// The left channel's frequency from its rising zero crossings, as the median over runs of ten
// cycles: a buffer a starved machine loses (or a glitch) spoils the one run it falls in, not the
// estimate, while a wrong pitch moves every run.
double estimate_frequency(const std::vector<int16_t>& stereo, size_t from) {
  std::vector<size_t> ups;
  for (size_t i = from + 2; i < stereo.size(); i += 2) {
    if (stereo[i - 2] < 0 && stereo[i] >= 0) ups.push_back(i);
  }
  std::vector<double> runs;
  for (size_t k = 0; k + 10 < ups.size(); k += 10) runs.push_back(10.0 * 2.0 * 48000.0 / double(ups[k + 10] - ups[k]));
  if (runs.empty()) return 0;
  std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
  return runs[runs.size() / 2];
}

class AudioStreamerPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new test::PulseServer(); }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override { setenv("PULSE_SERVER", pulse_->server().c_str(), 1); }

  struct Session {
    std::shared_ptr<test::RecordingTrack> track = std::make_shared<test::RecordingTrack>("audio");
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::future<Result<void>> done;
    std::shared_ptr<AudioStreamer> streamer;
    Session(Runtime& rt, bool is_active, AudioTiming timing = {}) : active(std::make_shared<std::atomic<bool>>(is_active)) {
      auto created = AudioStreamer::create(track);
      EXPECT_TRUE(created.ok());
      auto s = streamer = *created;
      done = boost::asio::co_spawn(
          rt.executor(),
          [s, b = rt.blocking_executor(), a = active, r = running, timing]() -> boost::asio::awaitable<Result<void>> {
            co_return co_await s->start(b, a, r, timing);
          },
          boost::asio::use_future);
    }
  };

  // Waits until the server shows the capture's record stream corked (or uncorked).
  static bool capture_corked_becomes(bool corked, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string want = corked ? "Corked: yes" : "Corked: no";
    do {
      std::string out;
      if (pulse_->pactl({"list", "source-outputs"}, &out) == 0) {
        // One block per record stream; ours is the only one of this application.
        for (size_t at = out.find("Source Output #"); at != std::string::npos;) {
          size_t next = out.find("Source Output #", at + 1);
          std::string block = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
          if (block.find("application.name = \"Zavro\"") != std::string::npos &&
              block.find(want) != std::string::npos) {
            return true;
          }
          at = next;
        }
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  static test::PulseServer* pulse_;
  test::TempHome home_;
};
test::PulseServer* AudioStreamerPulse::pulse_ = nullptr;

TEST_F(AudioStreamerPulse, ToneComesBackAsOpusOfTheSameFrequency) {
  test::TonePlayer tone(pulse_->server(), 1000.0);
  Runtime rt(2, 2);
  Session session(rt, /*active=*/false);

  // Not yet active: what arrives is counted in the debug log, then dropped.
  for (int i = 0; i < 100 && home_.debug_log().find("sample_count=1 active=false") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(home_.debug_log().find("[AUDIO] Linux audio sample_count=1 active=false pcm_buf=0"), std::string::npos);
  EXPECT_EQ(session.track->count(), 0u);
  session.active->store(true);

  ASSERT_TRUE(session.track->wait_for(30, 5s));
  ASSERT_TRUE(tone.ok());
  session.running->store(false);
  ASSERT_EQ(session.done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(session.done.get().ok());

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<int16_t> pcm;
  std::vector<int16_t> frame(5760 * 2);
  for (const auto& s : session.track->samples()) {
    EXPECT_EQ(s.duration, 20ms);
    EXPECT_LE(s.data.size(), 4000u);
    int n = opus_decode(dec, s.data.data(), int(s.data.size()), frame.data(), 5760, 0);
    ASSERT_EQ(n, 960);  // 20 ms per packet
    pcm.insert(pcm.end(), frame.begin(), frame.begin() + 2 * n);
  }
  opus_decoder_destroy(dec);
  // Skip the start (silence before the tone reached the monitor, encoder warm-up).
  double freq = estimate_frequency(pcm, pcm.size() / 2);
  EXPECT_NEAR(freq, 1000.0, 20.0);
}

// An idle desktop's sink carries exact digital silence: after the encoder's lead-in one packet
// goes out per 400 ms, and sound after the silence goes out at once, not behind held-back silence.
// The session's end reaches the loop with the next buffer, not by a periodic check.
TEST_F(AudioStreamerPulse, SilenceSendsFewPacketsAndSoundAfterItGoesOutAtOnce) {
  Runtime rt(2, 2);
  Session session(rt, /*active=*/true, AudioTiming{std::chrono::minutes(1)});
  for (int i = 0; i < 500 && session.streamer->held_back_frames() < 50; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(session.streamer->held_back_frames(), 50u) << "a second of silence was not held back";
  const size_t held = session.track->count();
  EXPECT_GE(held, 1u);
  EXPECT_LE(held, 20u) << "silence went out as sound";  // a 200 ms lead-in, then 2.5 a second
  // Nothing plays: the server sends nothing, the capture's own silence stands in.
  ASSERT_TRUE(capture_corked_becomes(true));

  const size_t silent = session.track->count();
  const auto tone_start = std::chrono::steady_clock::now();
  test::TonePlayer tone(pulse_->server(), 1000.0);
  ASSERT_TRUE(session.track->wait_for(silent + 25, 5s));
  ASSERT_TRUE(tone.ok());
  session.running->store(false);
  ASSERT_EQ(session.done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(session.done.get().ok());

  auto samples = session.track->samples();
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<int16_t> pcm, frame(5760 * 2);
  size_t first_sound = samples.size();
  for (size_t k = 0; k < samples.size(); ++k) {
    EXPECT_GT(samples[k].data.size(), size_t(kMaxUnsentPacketBytes));
    int n = opus_decode(dec, samples[k].data.data(), int(samples[k].data.size()), frame.data(), 5760, 0);
    ASSERT_EQ(n, 960);
    if (k < silent) continue;
    int peak = 0;
    for (int i = 0; i < 2 * n; ++i) peak = std::max(peak, std::abs(int(frame[size_t(i)])));
    if (first_sound == samples.size() && peak > 1000) first_sound = k;
    if (first_sound < samples.size()) pcm.insert(pcm.end(), frame.begin(), frame.begin() + 2 * n);
  }
  opus_decoder_destroy(dec);
  ASSERT_LT(first_sound, samples.size()) << "the tone never went out";
  // Until the tone reaches the output only keep-alives go out (one per 400 ms): the held-back
  // silence is not sent ahead of the sound.
  EXPECT_LE(first_sound - silent, 3u) << "silence went out ahead of the sound";
  // The track stamps a packet with the time it is written: the sound's time, not the silence's.
  EXPECT_GE(samples[first_sound].at, tone_start);
  EXPECT_NEAR(estimate_frequency(pcm, pcm.size() / 2), 1000.0, 20.0);
}

// While nothing plays the record stream is corked; the silence the capture stands in with still
// carries the keep-alive packets and the session's end (the loop's own check is a minute away).
TEST_F(AudioStreamerPulse, NothingPlayingCorksTheCaptureYetSilenceAndTheEndGoOn) {
  Runtime rt(2, 2);
  Session session(rt, /*active=*/true, AudioTiming{std::chrono::minutes(1)});
  ASSERT_TRUE(capture_corked_becomes(true)) << "the record stream stays uncorked with nothing playing";
  for (int i = 0; i < 250 && session.streamer->held_back_frames() < 25; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(session.streamer->held_back_frames(), 25u);
  const size_t before = session.track->count();
  EXPECT_TRUE(session.track->wait_for(before + 2, 3s)) << "no keep-alive packets while corked";
  session.running->store(false);
  ASSERT_EQ(session.done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(session.done.get().ok());
}

TEST_F(AudioStreamerPulse, EndsWithSessionWhenSourceDeliversNothing) {
  // Something plays into a suspended sink: the record stream stays uncorked, yet the sink's
  // monitor delivers no buffers at all.
  ASSERT_EQ(pulse_->pactl({"load-module", "module-sine", "sink=zvr_null", "frequency=440"}), 0);
  ASSERT_EQ(pulse_->pactl({"suspend-sink", "zvr_null", "1"}), 0);
  Runtime rt(2, 2);
  Session session(rt, /*active=*/true);
  std::this_thread::sleep_for(300ms);
  session.running->store(false);
  ASSERT_EQ(session.done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(session.done.get().ok());
  EXPECT_EQ(session.track->count(), 0u);
  EXPECT_EQ(pulse_->pactl({"unload-module", "module-sine"}), 0);
  ASSERT_EQ(pulse_->pactl({"suspend-sink", "zvr_null", "0"}), 0);
}

TEST(AudioStreamerStart, NoSoundServerIsAnError) {
  setenv("PULSE_SERVER", "unix:/nonexistent/zvr-no-such-socket", 1);
  Runtime rt(2, 2);
  auto track = std::make_shared<test::RecordingTrack>("audio");
  auto streamer = AudioStreamer::create(track);
  ASSERT_TRUE(streamer.ok());
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto s = *streamer;
  auto done = boost::asio::co_spawn(
      rt.executor(),
      [s, b = rt.blocking_executor(), flag]() -> boost::asio::awaitable<Result<void>> { co_return co_await s->start(b, flag, flag); },
      boost::asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Failed to get shareable content: ", 0), 0u) << r.error().message();
}

// A sound server that accepts connections and never answers: the start waits out its limit on
// the blocking pool, while the runtime's only worker goes on running other tasks.
TEST(AudioStreamerStart, ASilentSoundServerHoldsNoRuntimeWorker) {
  test::TempHome home;
  std::string path = std::string(std::getenv("HOME")) + "/silent-pulse";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::promise<int> accepted;
  std::thread acceptor([&] { accepted.set_value(::accept(listener, nullptr, nullptr)); });
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);

  Runtime rt(1, 2);
  auto streamer = AudioStreamer::create(std::make_shared<test::RecordingTrack>("audio"));
  ASSERT_TRUE(streamer.ok());
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto s = *streamer;
  auto done = boost::asio::co_spawn(
      rt.executor(),
      [s, b = rt.blocking_executor(), flag]() -> boost::asio::awaitable<Result<void>> { co_return co_await s->start(b, flag, flag); },
      boost::asio::use_future);
  auto conn = accepted.get_future();
  ASSERT_EQ(conn.wait_for(10s), std::future_status::ready);  // the start is now waiting on the server
  auto other = boost::asio::co_spawn(
      rt.executor(), []() -> boost::asio::awaitable<int> { co_return 1; }, boost::asio::use_future);
  EXPECT_EQ(other.wait_for(2s), std::future_status::ready) << "the start holds the runtime's worker";
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Failed to get shareable content: ", 0), 0u) << r.error().message();
  acceptor.join();
  ::close(conn.get());
  ::close(listener);
  rt.stop();
}

}  // namespace
}  // namespace zvr::audio
