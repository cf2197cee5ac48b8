#include <gtest/gtest.h>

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

}  // namespace zvr
