/*
 * Each command runs as a coroutine on the core runtime: disk work is sent to the engine's blocking
 * pool through on_blocking_pool, and the file dialog is built on the GUI thread with its result
 * handed back through a one-shot channel. A received file goes through received_files(): opening
 * registers it under a handle tied to the page load that asked, and finishing or aborting takes
 * the handle out again, so each handle is used up once.
 */
#include "file_commands.h"


#include <QApplication>
#include <QByteArray>
#include <QFileDialog>
#include <QStringList>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "engine.h"
#include "file_transfer/names.h"
#include "file_transfer/saving.h"
#include "os/downloads_folder.h"
#include "received_file_server.h"
#include "received_files.h"
#include "system/blocking.h"
#include "util/channels.h"

namespace zvr::desktop {

namespace {

constexpr std::string_view kReceiveError = "無法儲存接收檔案: ";

// Once per run, before the first file of this run is opened: a leftover is never a file of ours.
void remove_leftovers_once() {
  // call_once makes later and concurrent callers wait until the first removal is done, so
  // whichever of remove_leftover_received_files and the first open comes first, no file of this
  // run is opened before the sweep ends; without a Downloads folder nothing is removed and it is
  // not tried again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto base = os::downloads_folder()) remove_leftover_partials(*base);
  });
}

}  // namespace

boost::asio::awaitable<CommandOutcome> pick_transfer_files(std::shared_ptr<CoreEngine> engine) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) co_return CommandOutcome::success(nlohmann::json::array());
  auto [tx, rx] = util::make_oneshot<std::vector<std::string>>();
  // The sender is shared so the copyable lambdas can carry it to the dialog's finished handler on
  // the GUI thread.
  auto sender = std::make_shared<util::OneShotSender<std::vector<std::string>>>(std::move(tx));
  QMetaObject::invokeMethod(
      app,
      [sender] {
        // The dialog has no parent and deletes itself on close; open() returns at once, so the
        // queued call never blocks the GUI thread.
        auto* dialog = new QFileDialog();
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, sender](int result) {
          std::vector<std::string> paths;
          if (result == QDialog::Accepted) {
            for (const QString& f : dialog->selectedFiles()) {
              QByteArray local = QFile::encodeName(f);
              paths.emplace_back(local.constData(), static_cast<size_t>(local.size()));
            }
          }
          sender->send(std::move(paths));
        });
        dialog->open();
      },
      Qt::QueuedConnection);
  // No value from recv is answered like a cancel: an empty list.
  auto paths = co_await rx.recv();
  if (!paths || paths->empty()) co_return CommandOutcome::success(nlohmann::json::array());
  auto job = [p = std::move(*paths)] { return file_transfer::describe_picked_files(p).dump(); };
  std::string text = co_await system::on_blocking_pool(*engine, std::move(job));
  co_return CommandOutcome::success(nlohmann::json::parse(text));
}

boost::asio::awaitable<CommandOutcome> open_received_file(std::shared_ptr<CoreEngine> engine, std::string name,
                                                          uint64_t size) {
  // The page load that asks: a file opened while that page went away is not kept for it.
  const uint64_t page_load = received_files().page_load();
  auto endpoint = received_file_endpoint(engine);
  if (!endpoint) co_return CommandOutcome::failure(std::string(kReceiveError) + "no local writer");
  received_files().set_release_executor(engine->blocking_executor());
  auto job = [name = std::move(name), size]() -> OpenedFile {
    // The sweep runs before the open, so it cannot remove the partial file this call creates.
    remove_leftovers_once();
    auto base = os::downloads_folder();
    if (!base) return {nullptr, "無法取得下載資料夾: download directory is unavailable"};
    return open_received_in(*base, name, size);
  };
  OpenedFile opened = co_await system::on_blocking_pool(*engine, std::move(job));
  if (!opened.file) co_return CommandOutcome::failure(opened.error);
  auto handle = received_files().add(opened.file, page_load);
  // add gives no handle when the page load changed since the call began or the open-file limit is
  // reached; the file is dropped first, then the two cases are told apart by comparing page loads.
  if (!handle) {
    auto drop = [file = opened.file] {
      std::lock_guard g(file->m);
      file->close_and_remove();
    };
    co_await system::on_blocking_pool(*engine, std::move(drop));
    if (page_load != received_files().page_load()) {
      co_return CommandOutcome::failure(std::string(kReceiveError) + "the page that asked is gone");
    }
    co_return CommandOutcome::failure(std::string(kReceiveError) + "too many files are being received");
  }
  const std::string url = *endpoint + "/received/" + std::to_string(*handle) + "/" + opened.file->key;
  co_return CommandOutcome::success(nlohmann::json{{"handle", *handle}, {"url", url}});
}

boost::asio::awaitable<CommandOutcome> finish_received_file(std::shared_ptr<CoreEngine> engine, uint32_t handle) {
  // take removes the handle, so a second finish or an abort of the same handle finds nothing.
  auto file = received_files().take(handle);
  if (!file) co_return CommandOutcome::failure(std::string(kReceiveError) + "unknown file handle");
  auto job = [file] { return finish_received(*file); };
  FinishedFile done = co_await system::on_blocking_pool(*engine, std::move(job));
  if (!done.path) co_return CommandOutcome::failure(done.error);
  co_return CommandOutcome::success(QFile::decodeName(QByteArray::fromStdString(done.path->string())).toStdString());
}

void remove_leftover_received_files(const std::shared_ptr<CoreEngine>& engine) {
  boost::asio::post(engine->blocking_executor(), [] { remove_leftovers_once(); });
}

boost::asio::awaitable<CommandOutcome> abort_received_file(std::shared_ptr<CoreEngine> engine, uint32_t handle) {
  if (auto file = received_files().take(handle)) {
    auto job = [file] {
      std::lock_guard g(file->m);
      file->close_and_remove();
    };
    co_await system::on_blocking_pool(*engine, std::move(job));
  }
  co_return CommandOutcome::success();
}

}  // namespace zvr::desktop
