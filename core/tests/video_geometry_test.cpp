#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "video/fit_to_aspect.h"

namespace zvr::video {
namespace {

TEST(VideoGeometry, FitToAspect) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint32_t w, h;
    double aspect;
    FrameSize want;
  } cases[] = {
      {2560, 1440, 1512.0 / 982.0, {2216, 1440}},
      {2560, 1440, 1440.0 / 900.0, {2304, 1440}},
      {2560, 1440, 16.0 / 9.0, {2560, 1440}},
      {1920, 1080, 4.0 / 3.0, {1440, 1080}},
      {1920, 1080, 21.0 / 9.0, {1920, 822}},
      {1, 1, 2.0, {2, 2}},
      {1600, 900, 0.0, {1600, 900}},
      {1600, 900, nan, {1600, 900}},
      {1600, 900, -1.0, {1600, 900}},
      {1600, 900, std::numeric_limits<double>::infinity(), {1600, 900}},
      {0, 0, 1.0, {2, 2}},
      {1001, 999, 1.0, {998, 998}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_to_aspect(c.w, c.h, c.aspect), c.want) << c.w << "x" << c.h << " @ " << c.aspect;
  }
}

TEST(VideoGeometry, NeverLargerThanTheMonitor) {
  struct Case {
    FrameSize wanted;
    uint32_t native_w, native_h;
    FrameSize want;
  } cases[] = {
      {{2560, 1440}, 1920, 1080, {1920, 1080}},
      {{1920, 1080}, 2560, 1440, {1920, 1080}},
      {{2304, 1440}, 1280, 800, {1280, 800}},
      {{2560, 1440}, 1366, 768, {1364, 768}},
      {{320, 240}, 0, 0, {320, 240}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limit_to_native(c.wanted, c.native_w, c.native_h), c.want) << c.native_w << "x" << c.native_h;
  }
}

TEST(VideoGeometry, FrameInterval) {
  using std::chrono::milliseconds;
  struct Case {
    uint32_t fps;
    milliseconds want;
  } cases[] = {{60, milliseconds(33)}, {30, milliseconds(33)}, {24, milliseconds(41)}, {1, milliseconds(1000)},
               {0, milliseconds(1000)}};
  for (const auto& c : cases) EXPECT_EQ(frame_interval(c.fps), c.want) << c.fps;
}

}  // namespace
}  // namespace zvr::video
