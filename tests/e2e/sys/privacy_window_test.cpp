// The privacy mask on Xvfb with two monitors: one window per monitor, no focus taken, input still
// reaching the focused client underneath, destroyed on disable, creation failure reported.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWindow>

#include <chrono>
#include <thread>

#include "os/keyboard_typer.h"
#include "support/sys_engine.h"
#include "support/sys_x11_text_client.h"
#include "qt_on_x.h"
#include "support/xvfb.h"
#include "system/privacy_window.h"

#include <X11/Xlib.h>

namespace zvr::desktop {
namespace {

// Serves the GUI thread's events for about ms milliseconds so that the window work Qt queues
// reaches the X server before the test looks; the short sleep keeps the loop from spinning while
// no events wait.
void pump(int ms = 100) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// All tests in the suite share one Xvfb with two monitors and one QApplication, since a process
// holds a single Qt application; both are built once in SetUpTestSuite.
class PrivacyWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands the server to the raw pointer, which TearDownTestSuite deletes.
    xvfb_ = test::start_uneven_two_monitor_xvfb().release();
    app_ = test::start_qt_app_on_x();
  }
  static void TearDownTestSuite() {
    // The application is deleted before the X server it is connected to.
    delete app_;
    delete xvfb_;
  }
  static test::XvfbServer* xvfb_;
  static QApplication* app_;
};
test::XvfbServer* PrivacyWindowTest::xvfb_ = nullptr;
QApplication* PrivacyWindowTest::app_ = nullptr;

TEST_F(PrivacyWindowTest, CoversEveryScreenOnceAndTakesNoInput) {
  test::X11TextClient client(xvfb_->display());
  PrivacyMask mask;
  auto first = toggle_privacy_mode(mask, true);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, "privacy_mode_enabled");
  pump();
  auto windows = mask.windows();
  const auto screens = QGuiApplication::screens();
  ASSERT_EQ(screens.size(), 2);  // one screen per RandR monitor
  ASSERT_EQ(windows.size(), static_cast<size_t>(screens.size()));
  // The windows are checked in the order of QGuiApplication::screens(): window i must have screen
  // i's geometry.
  for (size_t i = 0; i < windows.size(); ++i) {
    EXPECT_EQ(windows[i]->geometry(), screens[static_cast<int>(i)]->geometry());
    EXPECT_TRUE(windows[i]->isVisible());
    EXPECT_EQ(windows[i]->objectName(), "privacy-mask");
    EXPECT_EQ(windows[i]->windowTitle(), "Privacy Mode");
    EXPECT_TRUE(windows[i]->windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(windows[i]->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  }

  // Enabled twice: still the same windows, no second set.
  EXPECT_EQ(toggle_privacy_mode(mask, true).value, "privacy_mode_enabled");
  pump(50);
  EXPECT_EQ(mask.windows(), windows);

  // The client below keeps the focus and keeps receiving typed text.
  EXPECT_TRUE(client.has_focus());
  // Text typed through the system keyboard must land in the focused client below the mask, which
  // holds only while the mask windows are transparent for input and refuse focus.
  auto typer = os::KeyboardTyper::create();
  ASSERT_TRUE(typer.ok());
  ASSERT_TRUE((*typer)->type_text("under the mask").ok());
  EXPECT_TRUE(client.wait_for_text("under the mask")) << client.text();

  // The pointer over the client is over the client, not over the mask.
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  // With None as source, the pointer moves to (50, 50) on the root. XQueryPointer then names the
  // top-level child there, which must be the client's window and not a mask window.
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 50, 50);
  XSync(dpy, False);
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask_ret = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask_ret);
  EXPECT_EQ(child, client.window());
  XCloseDisplay(dpy);

  // Disabled: destroyed, not hidden; enabled again: new windows.
  QPointer<QWidget> old = windows.front();
  EXPECT_EQ(toggle_privacy_mode(mask, false).value, "privacy_mode_disabled");
  pump(50);
  EXPECT_TRUE(old.isNull());
  EXPECT_TRUE(mask.windows().empty());
  // Disabling an inactive mask still answers "privacy_mode_disabled".
  EXPECT_EQ(toggle_privacy_mode(mask, false).value, "privacy_mode_disabled");
  EXPECT_EQ(toggle_privacy_mode(mask, true).value, "privacy_mode_enabled");
  EXPECT_EQ(mask.windows().size(), windows.size());
  // Leaves no mask windows behind for the later tests of the suite.
  mask.disable();
}

TEST_F(PrivacyWindowTest, ToggledFromARuntimeTaskOnTheGuiThread) {
  test::SysEngine sys;
  PrivacyMask mask;
  // The queued call runs fn on the GUI thread's event loop. The pump while waiting on the future
  // is what lets it run; without it, the future would never become ready.
  auto post = [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); };
  for (bool enable : {true, false}) {
    auto f = boost::asio::co_spawn(sys.runtime.executor(), toggle_privacy_mode_async(mask, enable, post),
                                   boost::asio::use_future);
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) pump(5);
    auto r = f.get();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, enable ? "privacy_mode_enabled" : "privacy_mode_disabled");
    EXPECT_EQ(mask.active(), enable);
  }
}

TEST_F(PrivacyWindowTest, CreationFailureIsAnErrorAndLeavesNothing) {
  int built = 0;
  // built counts the factory's calls. Call 0 gets a widget and call 1 (the second screen) gets
  // null, so enabling fails halfway.
  PrivacyMask mask([&](QScreen*) -> std::unique_ptr<QWidget> {
    // The second screen's window cannot be built.
    if (built++ == 1) return nullptr;
    return std::make_unique<QWidget>();
  });
  testing::internal::CaptureStdout();
  auto r = toggle_privacy_mode(mask, true);
  std::string out = testing::internal::GetCapturedStdout();
  // The skip comes after the toggle so that stdout capture has already ended. With one screen the
  // factory is called only once and no failure occurs.
  if (QGuiApplication::screens().size() < 2) GTEST_SKIP() << "needs two screens";
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "建立遮罩失敗: the mask window could not be created");
  EXPECT_EQ(out, "[privacy] 建立遮罩失敗: the mask window could not be created\n");
  EXPECT_FALSE(mask.active());
}

}  // namespace
}  // namespace zvr::desktop
