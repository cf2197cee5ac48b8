// The unattended password rule of `zvr_desktop --set-password`, against the table the page's
// rule is tested with too (desktop/ui/test/password_rule_cases.json).
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "set_password.h"

namespace zvr::desktop {
namespace {

using Refusal = PasswordCheck::Refusal;

TEST(PasswordRule, SharedTable) {
  std::ifstream in(ZVR_PASSWORD_CASES);
  ASSERT_TRUE(in) << ZVR_PASSWORD_CASES;
  const auto table = nlohmann::json::parse(in);
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    const std::string typed = c["typed"];
    const PasswordCheck got = check_password(typed);
    if (c.contains("stored")) {
      EXPECT_EQ(got.refusal, Refusal::None) << typed;
      EXPECT_EQ(got.password, c["stored"].get<std::string>()) << typed;
    } else {
      const Refusal want = c["refused"] == "too_long" ? Refusal::TooLong : Refusal::TooShort;
      EXPECT_EQ(got.refusal, want) << typed;
    }
  }
}

// Bytes a page cannot send: the command line refuses them with a reason of their own.
TEST(PasswordRule, InvalidUtf8IsRefused) {
  for (std::string typed : {"abcd\xff", "ab\xc3", "\xc0\xaf" "abcd", "abcd\xed\xa0\x80"}) {
    const PasswordCheck got = check_password(typed);
    EXPECT_EQ(got.refusal, Refusal::NotUtf8) << typed;
    EXPECT_EQ(refusal_text(got.refusal), "the password is not valid UTF-8");
  }
  EXPECT_EQ(refusal_text(Refusal::TooShort), "the password needs at least 4 characters (blanks at either end do not count)");
}

}  // namespace
}  // namespace zvr::desktop
