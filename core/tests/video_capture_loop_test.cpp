#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "codec/annexb.h"
#include "runtime.h"
#include "support/media_fake_track.h"
#include "support/media_h264.h"
#include "support/media_temp_home.h"
#include "support/media_x11.h"
#include "support/xvfb.h"
#include "os/screen_capture.h"
#include "video/target_monitor.h"
#include "video/video_streamer.h"

namespace zvr {
namespace {

using namespace std::chrono_literals;

video::MonitorRect streamed() { return video::target_monitor().value_or(video::MonitorRect{}); }

// One capture loop with everything the session would hand it, and the status lines it wrote.
struct LoopUnderTest {
  Runtime& rt;
  std::shared_ptr<test::RecordingTrack> track = std::make_shared<test::RecordingTrack>("screen");
  std::shared_ptr<test::RecordingTrack> foveated = std::make_shared<test::RecordingTrack>("foveated");
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> active;
  util::WatchSender<QualityConfig> quality;
  util::WatchSender<uint32_t> monitor{0};
  std::mutex mutex;
  std::vector<std::string> status;
  std::promise<void> status_closed;

  LoopUnderTest(Runtime& r, QualityConfig q, bool is_active)
      : rt(r), active(std::make_shared<std::atomic<bool>>(is_active)), quality(q) {}

  void start(video::CaptureLoopTiming timing) {
    auto streamer = video::VideoStreamer::create(track, foveated);
    ASSERT_TRUE(streamer.ok()) << streamer.error().message();
    auto [tx, rx] = util::make_unbounded_queue<std::string>();
    boost::asio::co_spawn(rt.executor(), relay(std::move(rx)), boost::asio::detached);
    video::VideoStreamer::start_capture_loop(*streamer, rt.executor(), rt.blocking_executor(),
                                             {running, active, quality.subscribe(), monitor.subscribe(), std::move(tx)},
                                             timing);
  }

  boost::asio::awaitable<void> relay(util::QueueReceiver<std::string> rx) {
    while (auto line = co_await rx.recv()) {
      std::lock_guard g(mutex);
      status.push_back(*line);
    }
    status_closed.set_value();
  }

  std::vector<std::string> lines_starting(const std::string& prefix) {
    std::lock_guard g(mutex);
    std::vector<std::string> out;
    for (auto& l : status)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // Ends the session; true when the loop let go of the status channel.
  bool stop() {
    running->store(false);
    return status_closed.get_future().wait_for(5s) == std::future_status::ready;
  }
};

// Decodes the track's samples from `from` on and gives the last picture.
std::optional<test::DecodedFrame> decode_from(test::H264Decoder& dec, const test::RecordingTrack& track,
                                              size_t& from) {
  std::optional<test::DecodedFrame> last;
  auto samples = track.samples();
  for (; from < samples.size(); ++from) {
    if (samples[from].data.empty()) continue;
    if (auto f = dec.decode(samples[from].data)) last = std::move(f);
  }
  return last;
}

class VideoCaptureLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::XvfbServer("640x240x24");
    ASSERT_TRUE(test::set_monitors(xvfb_->display(), {{0, 0, 320, 240}, {320, 0, 320, 240}}));
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { xvfb_->make_current(); }
  static test::XvfbServer* xvfb_;
  test::TempHome home_;
};
test::XvfbServer* VideoCaptureLoop::xvfb_ = nullptr;

TEST_F(VideoCaptureLoop, CapturesPaintedMonitorFollowsSwitchAndKeyFrameRequests) {
  const std::string& dpy = xvfb_->display();
  test::fill_root_rect(dpy, 0, 0, 160, 240, 255, 0, 0);    // monitor 0: red | green
  test::fill_root_rect(dpy, 160, 0, 160, 240, 0, 255, 0);
  test::fill_root_rect(dpy, 320, 0, 320, 240, 0, 0, 255);  // monitor 1: blue

  Runtime rt(2, 4);
  // The default quality asks for 2560×1440; the 320×240 monitor must not be scaled up.
  LoopUnderTest loop(rt, QualityConfig{}, /*active=*/false);
  loop.start({100ms, 10s});

  // Inactive: no capture, no DIAG.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(loop.track->count(), 0u);
  EXPECT_TRUE(loop.lines_starting("[Video][DIAG]").empty());

  loop.active->store(true);
  ASSERT_TRUE(loop.track->wait_for(1, 5s));
  test::H264Decoder dec;
  size_t next = 0;
  auto frame = decode_from(dec, *loop.track, next);
  ASSERT_TRUE(frame) << dec.last_error();
  EXPECT_EQ(frame->width, 320);
  EXPECT_EQ(frame->height, 240);
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*frame, 16, 16, 120, 200), test::rgb_to_yuv(255, 0, 0)));
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*frame, 176, 16, 120, 200), test::rgb_to_yuv(0, 255, 0)));
  EXPECT_EQ(streamed(), (video::MonitorRect{0, 0, 320, 240}));
  EXPECT_EQ(loop.track->samples()[0].duration, 16ms);

  // A change on screen is captured.
  test::fill_root_rect(dpy, 0, 0, 160, 240, 255, 255, 255);
  bool white = false;
  for (int i = 0; i < 50 && !white; ++i) {
    std::this_thread::sleep_for(50ms);
    if (auto f = decode_from(dec, *loop.track, next))
      white = test::near_colour(test::mean_yuv(*f, 16, 16, 120, 200), test::rgb_to_yuv(255, 255, 255));
  }
  EXPECT_TRUE(white);

  // An index past the last monitor selects the last one.
  loop.monitor.send(5);
  bool blue = false;
  for (int i = 0; i < 100 && !blue; ++i) {
    std::this_thread::sleep_for(50ms);
    if (auto f = decode_from(dec, *loop.track, next))
      blue = test::near_colour(test::mean_yuv(*f, 16, 16, 280, 200), test::rgb_to_yuv(0, 0, 255));
  }
  EXPECT_TRUE(blue);
  EXPECT_EQ(streamed().x, 320);
  EXPECT_EQ(streamed().y, 0);

  // An idle screen sends nothing new until the controller asks for a key frame.
  std::this_thread::sleep_for(300ms);
  size_t before = loop.track->count();
  loop.track->request_keyframe();
  bool idr = false;
  for (int i = 0; i < 100 && !idr; ++i) {
    std::this_thread::sleep_for(50ms);
    auto samples = loop.track->samples();
    for (size_t k = before; k < samples.size() && !idr; ++k) {
      auto types = test::nal_types(samples[k].data);
      idr = !types.empty() && types[0] == codec::kNalSps;
    }
  }
  EXPECT_TRUE(idr);

  auto diag = loop.lines_starting("[Video][DIAG] host ");
  ASSERT_FALSE(diag.empty());
  EXPECT_NE(diag.back().find("| 編碼 320x240 @ 12.0Mbps | 迴圈 "), std::string::npos) << diag.back();

  // A lower quality from the connection manager: the encoder is rebuilt at the smaller size
  // (monitor's aspect kept) and capture starts over with a key frame.
  loop.quality.send(QualityConfig{30, 4000, 200, 200, true});
  bool smaller = false;
  for (int i = 0; i < 100 && !smaller; ++i) {
    std::this_thread::sleep_for(50ms);
    if (auto f = decode_from(dec, *loop.track, next)) {
      smaller = f->width == 200 && f->height == 150 &&
                test::near_colour(test::mean_yuv(*f, 8, 8, 184, 134), test::rgb_to_yuv(0, 0, 255));
    }
  }
  EXPECT_TRUE(smaller);
  for (int i = 0; i < 40 && loop.lines_starting("[Video][DIAG] host ").back().find("| 編碼 200x150 @ 4.0Mbps |") ==
                                std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(loop.lines_starting("[Video][DIAG] host ").back().find("| 編碼 200x150 @ 4.0Mbps |"), std::string::npos);
  EXPECT_TRUE(loop.lines_starting("LOGGED_OUT:").empty());
  EXPECT_EQ(loop.foveated->count(), 0u);  // the foveated track carries no video

  EXPECT_TRUE(loop.stop());
}

TEST_F(VideoCaptureLoop, DetailedPaintIsRefinedUntilFramesSettleThenOnlyRepeats) {
  const auto picture = test::detailed_picture(320, 240);
  test::put_root_image(xvfb_->display(), 0, 0, 320, 240, picture);
  Runtime rt(2, 4);
  // 1 Mbit/s at 30 fps: about 4 KB a frame, far less than the picture needs at once.
  LoopUnderTest loop(rt, QualityConfig{30, 1000, 320, 240, true}, /*active=*/true);
  loop.start({100ms, 10s});

  // Frames follow the first at the frame rate until one is as small as a settled picture's.
  const size_t settled = 1000 * 1000 / 8 / 30 / 4;
  size_t n = 1;
  for (; n < 60; ++n) {
    ASSERT_TRUE(loop.track->wait_for(n + 1, 5s)) << "no frame " << n;
    if (loop.track->samples()[n].data.size() <= settled) break;
  }
  ASSERT_LT(n, 60u) << "frames never settled";
  test::H264Decoder dec;
  size_t next = 0;
  auto refined = decode_from(dec, *loop.track, next);
  ASSERT_TRUE(refined) << dec.last_error();
  EXPECT_GT(test::luma_psnr(*refined, picture), 32.0);
  auto samples = loop.track->samples();
  for (size_t k = 1; k <= n; ++k) {
    EXPECT_LT(samples[k].duration, 500ms) << "frame " << k << " waited for the repeat";
    EXPECT_NE(test::nal_types(samples[k].data)[0], codec::kNalSps) << "frame " << k;
  }

  // Then only the still screen's repeat, two seconds later, small and not a key frame.
  ASSERT_TRUE(loop.track->wait_for(n + 2, 5s));
  auto repeat = loop.track->samples()[n + 1];
  EXPECT_GE(repeat.duration, 1800ms);
  EXPECT_LE(repeat.data.size(), settled);
  EXPECT_NE(test::nal_types(repeat.data)[0], codec::kNalSps);
  EXPECT_TRUE(loop.stop());
}

TEST_F(VideoCaptureLoop, WithoutDisplayWarnsLoggedOutOnceAndKeepsReporting) {
  setenv("DISPLAY", ":4999", 1);  // no server there
  Runtime rt(2, 4);
  LoopUnderTest loop(rt, QualityConfig{}, /*active=*/true);
  loop.start({100ms, 10s});
  std::this_thread::sleep_for(700ms);

  auto warnings = loop.lines_starting("LOGGED_OUT:");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("LOGGED_OUT: 無法取得螢幕內容（SystemError(", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("），被控端可能已登出（非僅鎖定螢幕）。"), std::string::npos) << warnings[0];
  auto diag = loop.lines_starting("[Video][DIAG] host 0.0 fps（目標 30）");
  EXPECT_GE(diag.size(), 2u);
  // Starts are retried after a growing pause, not on every pass of the loop.
  for (const auto& line : diag) {
    auto at = line.find("| 迴圈 ");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_LE(std::stoi(line.substr(at + std::string("| 迴圈 ").size())), 30) << line;
  }
  EXPECT_EQ(loop.track->count(), 0u);
  EXPECT_TRUE(loop.stop());
}

TEST(VideoFrameSender, SampleDurations) {
  struct Case {
    bool first;
    std::chrono::steady_clock::duration gap;
    std::chrono::nanoseconds want;
  } cases[] = {
      {true, 5s, 16ms},
      {false, 33ms, 33ms},
      {false, 5s, 2s},
      {false, 200us, 1ms},
      {false, -3ms, 1ms},
  };
  for (const auto& c : cases) EXPECT_EQ(video::sample_duration(c.first, c.gap), c.want);
}

}  // namespace
}  // namespace zvr

namespace zvr {
namespace {

TEST(VideoCaptureStream, EndsWhenTheDisplayGoesAwayWithoutEndingTheProcess) {
  auto xvfb = std::make_unique<test::XvfbServer>("320x240x24");
  xvfb->make_current();
  auto monitors = os::capturable_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_EQ(monitors->size(), 1u);
  auto stream = os::start_screen_capture(monitors->front());
  ASSERT_TRUE(stream.ok()) << stream.error().debug();
  os::CapturedFrame frame;
  ASSERT_EQ((*stream)->next_frame(std::chrono::milliseconds(100), &frame), os::ScreenCaptureStream::Wait::Frame);
  EXPECT_EQ(frame.width, 320u);
  EXPECT_EQ(frame.height, 240u);
  EXPECT_GE(frame.stride, 320u * 4);
  EXPECT_TRUE(frame.changed.empty());  // the first frame is whole
  // Nothing changed: no frame.
  EXPECT_EQ((*stream)->next_frame(std::chrono::milliseconds(50), &frame), os::ScreenCaptureStream::Wait::Timeout);

  // A change is read where it happened, into the whole picture, and named.
  test::fill_root_rect(xvfb->display(), 33, 41, 20, 10, 255, 0, 0);
  ASSERT_EQ((*stream)->next_frame(std::chrono::milliseconds(2000), &frame), os::ScreenCaptureStream::Wait::Frame);
  ASSERT_EQ(frame.changed.size(), 1u);
  EXPECT_EQ(frame.changed[0], (util::PixelRect{33, 41, 20, 10}));
  const uint8_t* px = frame.data + 45 * frame.stride + 40 * 4;
  EXPECT_EQ((std::vector<uint8_t>{px[0], px[1], px[2]}), (std::vector<uint8_t>{0, 0, 255}));
  const uint8_t* beside = frame.data + 45 * frame.stride + 60 * 4;  // the server's background
  EXPECT_EQ(beside[0], beside[2]);
  // A refresh reads everything again and names nothing.
  (*stream)->request_refresh();
  ASSERT_EQ((*stream)->next_frame(std::chrono::milliseconds(100), &frame), os::ScreenCaptureStream::Wait::Frame);
  EXPECT_TRUE(frame.changed.empty());

  xvfb.reset();
  EXPECT_EQ((*stream)->next_frame(std::chrono::milliseconds(500), &frame), os::ScreenCaptureStream::Wait::Ended);
  stream->reset();
  EXPECT_FALSE(os::capturable_monitors().ok());
}

}  // namespace
}  // namespace zvr
