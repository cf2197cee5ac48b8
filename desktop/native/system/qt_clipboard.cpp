#include "system/qt_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <future>
#include <memory>

namespace zvr::desktop {

namespace {

constexpr const char* kUnknown = "Unknown error while interacting with the clipboard: ";

template <class T, class F>
Result<T> on_gui_thread(F fn, std::chrono::milliseconds timeout) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !qobject_cast<QGuiApplication*>(app)) {
    return CoreError::system(std::string(kUnknown) + "no GUI application");
  }
  if (QThread::currentThread() == app->thread()) return fn();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  QMetaObject::invokeMethod(app, [fn = std::move(fn), promise]() mutable { promise->set_value(fn()); },
                            Qt::QueuedConnection);
  if (future.wait_for(timeout) != std::future_status::ready) {
    return CoreError::system(std::string(kUnknown) + "the GUI thread did not answer");
  }
  return future.get();
}

}  // namespace

QtClipboard::QtClipboard(std::chrono::milliseconds gui_timeout) : gui_timeout_(gui_timeout) {}

Result<std::optional<std::string>> QtClipboard::read_text() {
  return on_gui_thread<std::optional<std::string>>(
      []() -> Result<std::optional<std::string>> {
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
        if (!mime || !mime->hasText()) return std::optional<std::string>();
        return std::optional<std::string>(mime->text().toStdString());
      },
      gui_timeout_);
}

Result<void> QtClipboard::write_text(const std::string& text) {
  QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  auto r = on_gui_thread<bool>(
      [value]() -> Result<bool> {
        QGuiApplication::clipboard()->setText(value, QClipboard::Clipboard);
        return true;
      },
      gui_timeout_);
  if (!r) return r.error();
  return {};
}

}  // namespace zvr::desktop
