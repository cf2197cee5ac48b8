#include "system/privacy_window.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <iostream>

#include "util/channels.h"

namespace zvr::desktop {

namespace {

// Black, with the notice slowly pulsing in the middle.
class MaskContent : public QWidget {
 public:
  MaskContent() {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
    timer_.setInterval(50);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      phase_ += 0.05;
      update();
    });
    timer_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    int alpha = static_cast<int>(120 + 100 * std::sin(phase_));
    painter.setPen(QColor(255, 255, 255, alpha));
    QFont f = font();
    f.setPointSize(28);
    painter.setFont(f);
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Privacy Mode Active"));
  }

 private:
  QTimer timer_;
  double phase_ = 0;
};

std::unique_ptr<QWidget> default_content(QScreen*) { return std::make_unique<MaskContent>(); }

}  // namespace

PrivacyMask::PrivacyMask(ContentFactory factory) : factory_(factory ? std::move(factory) : default_content) {}

PrivacyMask::~PrivacyMask() { disable(); }

bool PrivacyMask::active() const {
  for (const auto& w : windows_) {
    if (w) return true;
  }
  return false;
}

std::vector<QWidget*> PrivacyMask::windows() const {
  std::vector<QWidget*> out;
  for (const auto& w : windows_) {
    if (w) out.push_back(w.data());
  }
  return out;
}

std::optional<QString> PrivacyMask::enable() {
  if (active()) return std::nullopt;
  windows_.clear();
  const auto screens = QGuiApplication::screens();
  if (screens.isEmpty()) return QStringLiteral("no screen to cover");
  for (QScreen* screen : screens) {
    std::unique_ptr<QWidget> window = factory_(screen);
    if (!window) {
      disable();
      return QStringLiteral("the mask window could not be created");
    }
    window->setObjectName(QString::fromLatin1(kPrivacyMaskLabel));
    window->setWindowTitle(QString::fromLatin1(kPrivacyMaskTitle));
    // Over everything, outside the window manager's focus handling, and invisible to the pointer
    // and the keyboard: the desktop under the mask keeps receiving the controller's input.
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setFocusPolicy(Qt::NoFocus);
    window->setGeometry(screen->geometry());
    window->show();
    if (!window->windowHandle() || !window->windowHandle()->handle()) {
      window.reset();
      disable();
      return QStringLiteral("the window system refused the mask window");
    }
    window->raise();
    windows_.emplace_back(window.release());
  }
  return std::nullopt;
}

void PrivacyMask::disable() {
  for (auto& w : windows_) {
    if (w) {
      w->close();
      delete w.data();  // destroyed, not merely hidden: the next enable builds the mask anew
    }
  }
  windows_.clear();
}

CommandOutcome toggle_privacy_mode(PrivacyMask& mask, bool enable) {
  if (!enable) {
    mask.disable();
    return CommandOutcome::success("privacy_mode_disabled");
  }
  if (auto error = mask.enable()) {
    std::cout << "[privacy] 建立遮罩失敗: " << error->toStdString() << std::endl;
    return CommandOutcome::failure("建立遮罩失敗: " + error->toStdString());
  }
  return CommandOutcome::success("privacy_mode_enabled");
}

boost::asio::awaitable<CommandOutcome> toggle_privacy_mode_async(
    bool enable, std::function<void(std::function<void()>)> post_to_gui, std::function<PrivacyMask*()> mask_on_gui) {
  auto [tx, rx] = util::make_oneshot<CommandOutcome>();
  auto sender = std::make_shared<util::OneShotSender<CommandOutcome>>(std::move(tx));
  post_to_gui([enable, sender, mask_on_gui = std::move(mask_on_gui)] {
    sender->send(toggle_privacy_mode(*mask_on_gui(), enable));
  });
  auto outcome = co_await rx.recv();
  if (!outcome) co_return CommandOutcome::failure("建立遮罩失敗: the window thread did not answer");
  co_return std::move(*outcome);
}

boost::asio::awaitable<CommandOutcome> toggle_privacy_mode_async(
    PrivacyMask& mask, bool enable, std::function<void(std::function<void()>)> post_to_gui) {
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  std::function<PrivacyMask*()> lookup = [m = &mask] { return m; };
  auto outcome = co_await toggle_privacy_mode_async(enable, std::move(post_to_gui), std::move(lookup));
  co_return outcome;
}

}  // namespace zvr::desktop
