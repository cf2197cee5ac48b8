#include "system/qt_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <condition_variable>
#include <list>
#include <mutex>

namespace zvr::desktop {

namespace {
constexpr const char* kUnknown = "Unknown error while interacting with the clipboard: ";

Result<std::optional<std::string>> read_on_gui() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (!mime || !mime->hasText()) return std::optional<std::string>();
  return std::optional<std::string>(mime->text().toStdString());
}

Result<void> write_on_gui(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                                        QClipboard::Clipboard);
  return {};
}

CoreError gui_gone() { return CoreError::system(std::string(kUnknown) + "the GUI thread no longer answers"); }
}  // namespace

// Calls handed to the GUI thread and not yet run: close() fails them, so nobody waits for a
// thread that has stopped handling events.
struct QtClipboard::Shared {
  std::mutex mutex;
  bool closed = false;
  // Each entry fails its call once; a call run on the GUI thread removes its entry first.
  std::list<std::function<void()>> pending;
};

namespace {

// Runs `work` on the GUI thread, or `fail` if that cannot happen any more; exactly one of the two.
void on_gui(const std::shared_ptr<QtClipboard::Shared>& shared, std::function<void()> work, std::function<void()> fail) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !qobject_cast<QGuiApplication*>(app)) {
    fail();
    return;
  }
  if (QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  std::list<std::function<void()>>::iterator entry;
  {
    std::unique_lock g(shared->mutex);
    if (shared->closed) {
      g.unlock();
      fail();
      return;
    }
    entry = shared->pending.insert(shared->pending.end(), std::move(fail));
  }
  QMetaObject::invokeMethod(
      app,
      [shared, entry, work = std::move(work)] {
        {
          std::lock_guard g(shared->mutex);
          if (shared->closed) return;  // already failed by close()
          shared->pending.erase(entry);
        }
        work();
      },
      Qt::QueuedConnection);
}

}  // namespace

QtClipboard::QtClipboard(std::chrono::milliseconds gui_timeout)
    : gui_timeout_(gui_timeout), shared_(std::make_shared<Shared>()) {}

void QtClipboard::close() {
  std::list<std::function<void()>> pending;
  {
    std::lock_guard g(shared_->mutex);
    shared_->closed = true;
    pending.swap(shared_->pending);
  }
  for (auto& fail : pending) fail();
}

void QtClipboard::read_text_async(ReadDone done) {
  auto once = std::make_shared<ReadDone>(std::move(done));
  on_gui(shared_, [once] { (*once)(read_on_gui()); }, [once] { (*once)(gui_gone()); });
}

void QtClipboard::write_text_async(std::string text, WriteDone done) {
  auto once = std::make_shared<WriteDone>(std::move(done));
  on_gui(
      shared_, [once, text = std::move(text)] { (*once)(write_on_gui(text)); }, [once] { (*once)(gui_gone()); });
}

namespace {

// Waits for an asynchronous call, at most `timeout`.
template <class T, class Start>
Result<T> wait_for(Start start, std::chrono::milliseconds timeout) {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<T>> value;
  };
  auto state = std::make_shared<State>();
  start([state](Result<T> r) {
    std::lock_guard g(state->mutex);
    state->value.emplace(std::move(r));
    state->cv.notify_all();
  });
  std::unique_lock g(state->mutex);
  if (!state->cv.wait_for(g, timeout, [&] { return state->value.has_value(); })) {
    return CoreError::system(std::string(kUnknown) + "the GUI thread did not answer");
  }
  return std::move(*state->value);
}

}  // namespace

Result<std::optional<std::string>> QtClipboard::read_text() {
  return wait_for<std::optional<std::string>>([this](ReadDone done) { read_text_async(std::move(done)); },
                                              gui_timeout_);
}

Result<void> QtClipboard::write_text(const std::string& text) {
  return wait_for<void>([this, &text](WriteDone done) { write_text_async(text, std::move(done)); }, gui_timeout_);
}

}  // namespace zvr::desktop
