// The Qt clipboard behind os::Clipboard on Xvfb, called from a worker thread as the core does,
// checked against another X client (xclip).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "qt_on_x.h"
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

// xclip offering `data` (printf format) as `type` on the clipboard for as long as it lives. Ready
// once xclip owns the clipboard and this program's Qt sees the offer as `qt_format`: Qt keeps the
// previous owner's list of formats until it has handled the owner change, and until then it would
// ask the new owner for a format it does not offer (xclip answers any request with its data).
// Waited for, not slept on, with a bound for a starved machine.
class XclipOffer {
 public:
  XclipOffer(const std::string& data, const std::string& type, const QString& qt_format) {
    pid_ = std::atoi(capture("printf '" + data + "' | xclip -i -selection clipboard -t " + type +
                             " -quiet >/dev/null 2>&1 & echo $!")
                         .c_str());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (QGuiApplication::clipboard()->ownsClipboard()) continue;
      const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
      if (mime && mime->hasFormat(qt_format) &&
          capture("xclip -o -selection clipboard -t TARGETS 2>/dev/null").find(type) != std::string::npos) {
        ready_ = true;
        break;
      }
    }
  }
  ~XclipOffer() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool ready() const { return ready_; }

 private:
  int pid_ = 0;
  bool ready_ = false;
};

class QtClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::XvfbServer("640x480x24");
    xvfb_->make_current();
    app_ = test::start_qt_app_on_x();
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
  XclipOffer offer("from xclip", "UTF8_STRING", "text/plain");
  ASSERT_TRUE(offer.ready()) << "xclip did not take the clipboard";
  auto r = from_worker([&] { return clipboard_.read_text(); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::optional<std::string>("from xclip"));
}

TEST_F(QtClipboardTest, NoTextOnTheClipboardReadsAsNone) {
  XclipOffer offer("\\x89PNG", "image/png", "image/png");
  ASSERT_TRUE(offer.ready()) << "the image did not reach the clipboard";
  auto r = from_worker([&] { return clipboard_.read_text(); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace zvr::desktop
