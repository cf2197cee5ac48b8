/*
 * Receives every download request of the profile and keeps only those of the main page. Before
 * accepting one, it reserves the file name by creating an empty file exclusively in the Downloads
 * folder. The request is then pointed at that folder and name, accepted, and watched until it
 * finishes. Each step is reported to the page through the bridge, and on any end other than
 * completion the reserved file is removed.
 */
#include "download_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cerrno>
#include <system_error>

#include "file_transfer/names.h"
#include "file_transfer/protocol.h"
#include "file_transfer/saving.h"
#include "os/downloads_folder.h"
#include "page_bridge.h"

namespace zvr::desktop {

// Candidates are created relative to a descriptor of the folder; the callback answers 0 on success
// or the errno of the failed creation, which is what claim_free_name receives for each name it
// tries.
ClaimedName claim_download_name(const std::filesystem::path& folder, const std::string& suggested) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  int dir = ec ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The error text comes from create_directories when that failed, else from the errno of open.
  if (dir < 0) return {std::nullopt, ec ? ec.message() : std::error_code(errno, std::generic_category()).message()};
  auto choice = file_transfer::claim_free_name(
      file_transfer::sanitize_received_file_name(suggested), file_transfer::kSaveNumberedNames,
      [](std::string_view n) { return file_transfer::new_transfer_id() + "-" + std::string(n); },
      [&](const std::string& candidate) {
        // O_EXCL makes an existing name fail with EEXIST instead of being truncated, and
        // O_NOFOLLOW makes a symbolic link at that name fail too.
        int fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
      });
  ::close(dir);
  if (!choice.name) return {std::nullopt, std::error_code(choice.error, std::generic_category()).message()};
  return {choice.name, {}};
}

DownloadHandler::DownloadHandler(QWebEngineProfile* profile, QWebEnginePage* page, PageBridge* bridge)
    : QObject(page), page_(page), bridge_(bridge) {
  connect(profile, &QWebEngineProfile::downloadRequested, this, &DownloadHandler::on_request);
}

void DownloadHandler::report(const QString& url, const char* state, const QString& path, const QString& error) {
  QJsonObject payload{{"url", url}, {"state", QString::fromLatin1(state)}};
  if (!path.isEmpty()) payload.insert("path", path);
  if (!error.isEmpty()) payload.insert("error", error);
  if (bridge_) bridge_->deliver(QStringLiteral("page-download"), QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
}

void DownloadHandler::on_request(QWebEngineDownloadRequest* request) {
  const QString url = request->url().toString();
  if (!page_ || request->page() != page_) {
    request->cancel();  // only the main page saves files
    return;
  }
  auto base = os::downloads_folder();
  if (!base) {
    request->cancel();
    report(url, "failed", {}, QStringLiteral("無法取得下載資料夾: download directory is unavailable"));
    return;
  }
  // The claimed empty file is ours; the engine then writes the download over it.
  ClaimedName claimed = claim_download_name(*base, request->downloadFileName().toStdString());
  if (!claimed.name) {
    request->cancel();
    report(url, "failed", {}, QString::fromStdString("無法儲存下載檔案: " + claimed.error));
    return;
  }
  const QString folder = QFile::decodeName(QByteArray::fromStdString(base->string()));
  const QString name = QString::fromStdString(*claimed.name);
  const QString path = QDir(folder).filePath(name);
  // Setting the folder and name before accept() makes the engine save to the reserved file rather
  // than under a name of its own.
  request->setDownloadDirectory(folder);
  request->setDownloadFileName(name);
  connect(request, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, request, url, path] {
    if (!request->isFinished()) return;
    if (request->state() == QWebEngineDownloadRequest::DownloadCompleted) {
      report(url, "completed", path, {});
      return;
    }
    QFile::remove(path);  // the empty claim, or whatever part of the download got there
    QString why = request->interruptReasonString();
    report(url, "failed", {}, why.isEmpty() ? QStringLiteral("the download was cancelled") : why);
  });
  request->accept();
  report(url, "started", path, {});
}

}  // namespace zvr::desktop
