// Downloads the main window's page starts (a received file it holds, the address-book export):
// each is saved into the user's Downloads folder under a name that replaces nothing, and the page
// hears how it went through the event "page-download" {url, state, path, error}, state being
// "started", "completed" or "failed". Lives on the GUI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>

#include <filesystem>
#include <optional>

class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace zvr::desktop {

class PageBridge;

// Claims a free name for `suggested` (cleaned like every received name) in `folder` by creating
// it empty, exclusively; answers the name or the error text. Blocking (one file creation).
struct ClaimedName {
  std::optional<std::string> name;
  std::string error;
};
ClaimedName claim_download_name(const std::filesystem::path& folder, const std::string& suggested);

class DownloadHandler : public QObject {
 public:
  DownloadHandler(QWebEngineProfile* profile, QWebEnginePage* page, PageBridge* bridge);

 private:
  void on_request(QWebEngineDownloadRequest* request);
  void report(const QString& url, const char* state, const QString& path, const QString& error);

  QPointer<QWebEnginePage> page_;
  QPointer<PageBridge> bridge_;
};

}  // namespace zvr::desktop
