/*
 * Table-driven checks of the helpers that size and pace the encoded picture, and of the set that
 * gathers changed screen areas. Each test walks a case table through one function and tags a
 * failure with its input. FitToAspect and NeverLargerThanTheMonitor together cover how a requested
 * size is cut to the controller's shape and then to the monitor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "util/pixel_rect.h"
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
  // The cases show a size trimmed along one side and kept even. For example, 1920x1080 at 21/9
  // gives 1920/2.333 ≈ 822.9, which becomes 822. Sizes under 2 rise to 2, and a zero, negative,
  // NaN or infinite aspect leaves the size unchanged.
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
  // An over-large request keeps its shape. For example, 2560x1440 into 1366x768 gives 768·16/9 ≈
  // 1365.3, which becomes 1364. A zero native size imposes no limit.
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
  // Rates above 30 still give 33 ms, 24 fps truncates 41.67 to 41 ms, and 0 fps is paced like 1
  // fps.
  for (const auto& c : cases) EXPECT_EQ(frame_interval(c.fps), c.want) << c.fps;
}

TEST(VideoDamage, TouchingRectanglesMergeAndAFloodBecomesItsBounds) {
  using util::PixelRect;
  struct Case {
    const char* name;
    std::vector<PixelRect> added;
    std::vector<PixelRect> want;
  } cases[] = {
      {"apart", {{0, 0, 10, 10}, {20, 0, 5, 5}}, {{0, 0, 10, 10}, {20, 0, 5, 5}}},
      {"overlapping", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}},
      {"sharing an edge", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 20, 10}}},
      // The third joins the first two, which then touch each other through it.
      {"bridged", {{0, 0, 4, 4}, {10, 0, 4, 4}, {3, 0, 8, 2}}, {{0, 0, 14, 4}}},
      {"empty ignored", {{0, 0, 0, 10}, {5, 5, 1, 1}}, {{5, 5, 1, 1}}},
      // A box moving by a step: its old and new places are one rectangle.
      {"moving box", {{200, 400, 480, 360}, {208, 400, 480, 360}}, {{200, 400, 488, 360}}},
  };
  // A fresh set per case keeps one case's merges from reaching the next.
  for (const auto& c : cases) {
    util::DamageSet set;
    for (const auto& r : c.added) set.add(r);
    auto got = set.rects();
    EXPECT_EQ(std::vector<PixelRect>(got.begin(), got.end()), c.want) << c.name;
  }
  util::DamageSet flood;
  // One more square than kMax collapses the set to a single bounding box, whose far corner is the
  // last square's (i·10+2, i·7+2).
  for (int i = 0; i <= int(util::DamageSet::kMax); ++i) flood.add({i * 10, i * 7, 2, 2});
  ASSERT_EQ(flood.rects().size(), 1u);
  EXPECT_EQ(flood.rects()[0], (PixelRect{0, 0, 162, 114}));
  flood.clear();
  EXPECT_TRUE(flood.empty());
}

}  // namespace
}  // namespace zvr::video
