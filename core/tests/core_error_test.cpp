#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_error.h"
#include "debug_log.h"

namespace zvr {

TEST(CoreError, DisplayAndDebugForms) {
  EXPECT_EQ(CoreError::storage("x").display(), "安全儲存錯誤: x");
  EXPECT_EQ(CoreError::network("安全輸入封包長度不足").display(), "網路連線錯誤: 安全輸入封包長度不足");
  EXPECT_EQ(CoreError::crypto("a").display(), "加密錯誤: a");
  EXPECT_EQ(CoreError::hardware_codec("a").display(), "硬體編解碼錯誤: a");
  EXPECT_EQ(CoreError::system("a").display(), "系統層級錯誤: a");
  EXPECT_EQ(CoreError::network("say \"hi\"\\\n\t\x01").debug(), "NetworkError(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\")");
  EXPECT_EQ(CoreError::system("é'").debug(), "SystemError(\"é'\")");
}

TEST(DebugLog, LineFormat) {
  EXPECT_EQ(format_log_line(1700000000123, "VIDEO", "hello"), "[1700000000123] [VIDEO] hello");
}

// The file never grows past its bound: the full file moves aside (replacing an older one) and
// no line is split or lost between the two.
TEST(DebugLog, FullFileMovesAsideAndBothStayBounded) {
  char tmpl[] = "/tmp/zvr-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/Zavro-debug.log";
  const auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  constexpr std::uint64_t kLimit = 100;
  std::string all;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the log";
    ASSERT_TRUE(append_log_line(path, line, kLimit));
    all += line + "\n";
    EXPECT_LT(std::filesystem::file_size(path), kLimit + line.size() + 1);
  }
  const std::string older = read(path + ".1"), newer = read(path);
  EXPECT_LT(older.size(), kLimit + 20);
  ASSERT_FALSE(older.empty());
  // What both files hold is the tail of everything written, in order.
  EXPECT_TRUE(all.ends_with(older + newer)) << older << "|" << newer;
  EXPECT_FALSE(append_log_line(dir + "/missing/Zavro-debug.log", "x", kLimit));
  std::filesystem::remove_all(dir);
}

}  // namespace zvr
