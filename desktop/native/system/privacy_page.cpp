#include "system/privacy_page.h"

#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "app.h"

namespace zvr::desktop {

PrivacyMask::ContentFactory make_privacy_page_factory() {
  return [](QScreen*) -> std::unique_ptr<QWidget> {
    QWebEngineProfile* profile = app_profile();
    if (!profile) return nullptr;
    auto view = std::make_unique<QWebEngineView>();
    auto* page = new QWebEnginePage(profile, view.get());
    page->setBackgroundColor(Qt::black);  // black from the first frame, before the page paints
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->load(app_url(QStringLiteral("privacy.html")));
    return view;
  };
}

namespace {
// Created on the GUI thread at the first toggle; lives as long as the program.
PrivacyMask& program_mask() {
  static PrivacyMask* mask = new PrivacyMask(make_privacy_page_factory());
  return *mask;
}
}  // namespace

boost::asio::awaitable<CommandOutcome> toggle_privacy_mode_command(std::shared_ptr<CoreEngine>, bool enable) {
  // Named, not temporaries of the co_await expression (g++ 12 destroys those twice).
  std::function<void(std::function<void()>)> post = [](std::function<void()> fn) { run_on_gui(std::move(fn)); };
  std::function<PrivacyMask*()> mask = [] { return &program_mask(); };
  auto outcome = co_await toggle_privacy_mode_async(enable, std::move(post), std::move(mask));
  co_return outcome;
}

}  // namespace zvr::desktop
