// Secrets leave no bytes behind: neither in the buffer of a wiped string nor in a string that was
// moved from (a short string keeps its bytes inside the object).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/secret_wipe.h"

namespace zvr::util {
namespace {

bool buffer_is_clear(const std::string& s) {
  std::string_view whole(s.data(), s.capacity());
  return whole.find_first_not_of('\0') == std::string_view::npos;
}

TEST(SecretWipe, NoBytesRemainInTheBufferOrInTheMovedFromString) {
  for (std::string secret : {std::string("short pw"), std::string(200, 'p')}) {
    SCOPED_TRACE(secret.size());
    std::string copy = secret;
    wipe_secret(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(buffer_is_clear(copy));

    std::string source = secret;
    auto held = hold_secret(source);
    EXPECT_EQ(*held, secret);
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(buffer_is_clear(source));
  }
}

}  // namespace
}  // namespace zvr::util
