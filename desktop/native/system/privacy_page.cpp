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

}  // namespace zvr::desktop
