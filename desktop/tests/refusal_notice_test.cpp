// The terminal's line for a refused password check: what it says for each answer of the guard,
// one line per controller every few seconds, and a stranger rotating IDs cannot flood it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "refusal_notice.h"

namespace zvr::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalNotices::Clock;

TEST(RefusalNotice, SaysWhoAndWhyForEachAnswerOfTheGuard) {
  struct Case {
    const char* source;
    const char* outcome;
    int64_t blocked_ms;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"123456789", "wrong", 0, "zvr_desktop: controller 123-456-789 refused: wrong password"},
      {"123456789", "refused", 60000, "zvr_desktop: controller 123-456-789 limited: too many attempts, retry in 60 s"},
      // Seconds are rounded up, and never 0: the controller is told the same.
      {"123456789", "refused", 59001, "zvr_desktop: controller 123-456-789 limited: too many attempts, retry in 60 s"},
      {"123456789", "refused", 0, "zvr_desktop: controller 123-456-789 limited: too many attempts, retry in 1 s"},
      {"123456789", "verified", 0, std::nullopt},
      {"123456789", "unavailable", 0, std::nullopt},
      // An ID of another form keeps only what cannot steer a terminal.
      {"ab\x1b[2J\ncd", "wrong", 0, "zvr_desktop: controller ab2Jcd refused: wrong password"},
      {"\x1b\x07", "wrong", 0, "zvr_desktop: controller (no ID) refused: wrong password"},
      {"12345678901234567890123456789012345", "wrong", 0,
       "zvr_desktop: controller 12345678901234567890123456789012 refused: wrong password"},
  };
  for (const auto& c : cases) {
    RefusalNotices notices;
    EXPECT_EQ(notices.note(c.source, c.outcome, c.blocked_ms, Clock::time_point{} + 1h), c.line)
        << c.source << " " << c.outcome;
  }
}

TEST(RefusalNotice, OneLinePerControllerEveryFewSeconds) {
  RefusalNotices notices;
  const auto t0 = Clock::time_point{} + 1h;
  ASSERT_TRUE(notices.note("123456789", "wrong", 0, t0));
  // Its next attempts within the spacing, wrong or limited, stay off the terminal...
  EXPECT_FALSE(notices.note("123456789", "wrong", 0, t0 + 1s));
  EXPECT_FALSE(notices.note("123456789", "refused", 60000, t0 + RefusalNotices::kSpacing - 1ms));
  // ...another controller's do not wait for it...
  EXPECT_TRUE(notices.note("987654321", "wrong", 0, t0 + 2s));
  // ...and once the spacing has passed it gets a line again.
  EXPECT_EQ(notices.note("123456789", "refused", 60000, t0 + RefusalNotices::kSpacing),
            "zvr_desktop: controller 123-456-789 limited: too many attempts, retry in 60 s");
}

TEST(RefusalNotice, RotatingIdsGetABoundedNumberOfLines) {
  RefusalNotices notices;
  const auto t0 = Clock::time_point{} + 1h;
  size_t shown = 0;
  for (int i = 0; i < 1000; i++) {
    if (notices.note(std::to_string(100000000 + i), "refused", 150000, t0 + std::chrono::milliseconds(i))) shown++;
  }
  EXPECT_EQ(shown, RefusalNotices::kMaxRecent);
  // Once the burst has aged, a controller is told about again.
  EXPECT_TRUE(notices.note("555555555", "wrong", 0, t0 + 1s + RefusalNotices::kSpacing));
}

}  // namespace
}  // namespace zvr::desktop
