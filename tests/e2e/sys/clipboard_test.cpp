// The Qt clipboard behind os::Clipboard on Xvfb, called from a worker thread as the core does,
// checked against another X client (xclip).
#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "support/xvfb.h"
#include "system/qt_clipboard.h"

namespace zvr::desktop {
namespace {

// Runs `fn` on a worker thread while the GUI thread keeps serving its events.
template <class F>
auto from_worker(F fn) {
  auto f = std::async(std::launch::async, std::move(fn));
  while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return f.get();
}

// Output of a command run while the GUI thread serves its events (xclip asks us for the text).
std::string capture(const std::string& command) {
  return from_worker([command] {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[256];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
  });
}

class QtClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::XvfbServer("640x480x24");
    xvfb_->make_current();
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char arg0[] = "clipboard_test";
    static char* argv[] = {arg0, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete xvfb_;
  }
  static test::XvfbServer* xvfb_;
  static QApplication* app_;
  QtClipboard clipboard_;
};
test::XvfbServer* QtClipboardTest::xvfb_ = nullptr;
QApplication* QtClipboardTest::app_ = nullptr;

TEST_F(QtClipboardTest, WrittenTextReachesOtherClientsAndBack) {
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80 \"q\"";
  auto w = from_worker([&] { return clipboard_.write_text(text); });
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(capture("xclip -o -selection clipboard"), text);

  // Another client takes the clipboard; we read its text.
  capture("printf 'from xclip' | xclip -i -selection clipboard -quiet -loops 1 >/dev/null 2>&1 &");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = from_worker([&] { return clipboard_.read_text(); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::optional<std::string>("from xclip"));
}

TEST_F(QtClipboardTest, NoTextOnTheClipboardReadsAsNone) {
  capture("printf '\\x89PNG' | xclip -i -selection clipboard -t image/png -quiet -loops 1 >/dev/null 2>&1 &");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = from_worker([&] { return clipboard_.read_text(); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace zvr::desktop
