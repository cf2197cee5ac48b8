#include "file_commands.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QFileDialog>
#include <QStringList>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "engine.h"
#include "file_transfer/names.h"
#include "file_transfer/protocol.h"
#include "file_transfer/receive_state.h"
#include "file_transfer/saving.h"
#include "os/downloads_folder.h"
#include "received_file_server.h"
#include "received_files.h"
#include "system/blocking.h"
#include "util/channels.h"

namespace zvr::desktop {

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

constexpr std::string_view kReceiveError = "無法儲存接收檔案: ";

}  // namespace

boost::asio::awaitable<CommandOutcome> pick_transfer_files(std::shared_ptr<CoreEngine> engine) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) co_return CommandOutcome::success(nlohmann::json::array());
  auto [tx, rx] = util::make_oneshot<std::vector<std::string>>();
  auto sender = std::make_shared<util::OneShotSender<std::vector<std::string>>>(std::move(tx));
  QMetaObject::invokeMethod(
      app,
      [sender] {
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
  auto paths = co_await rx.recv();
  if (!paths || paths->empty()) co_return CommandOutcome::success(nlohmann::json::array());
  auto job = [p = std::move(*paths)] { return file_transfer::describe_picked_files(p).dump(); };
  std::string text = co_await system::on_blocking_pool(*engine, std::move(job));
  co_return CommandOutcome::success(nlohmann::json::parse(text));
}

boost::asio::awaitable<CommandOutcome> open_received_file(std::shared_ptr<CoreEngine> engine, std::string name,
                                                          uint64_t size) {
  auto job = [name = std::move(name), size]() -> std::pair<std::shared_ptr<ReceivedFile>, std::string> {
    auto base = os::downloads_folder();
    if (!base) return {nullptr, "無法取得下載資料夾: download directory is unavailable"};
    auto f = std::make_shared<ReceivedFile>();
    f->folder = *base / file_transfer::kReceiveFolderName;
    f->name = file_transfer::sanitize_received_file_name(name);
    f->size = size;
    std::error_code ec;
    std::filesystem::create_directories(f->folder, ec);
    f->dir = ec ? -1 : ::open(f->folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f->dir < 0) return {nullptr, "無法建立接收資料夾: " + (ec ? ec.message() : errno_text(errno))};
    f->partial = "." + file_transfer::new_transfer_id() + ".part";
    f->key = file_transfer::new_transfer_id();
    f->fd = ::openat(f->dir, f->partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f->fd < 0) return {nullptr, std::string(kReceiveError) + errno_text(errno)};
    return {f, {}};
  };
  auto endpoint = received_file_endpoint(engine);
  if (!endpoint) co_return CommandOutcome::failure(std::string(kReceiveError) + "no local writer");
  auto [file, error] = co_await system::on_blocking_pool(*engine, std::move(job));
  if (!file) co_return CommandOutcome::failure(error);
  auto handle = received_files().add(file);
  if (!handle) co_return CommandOutcome::failure(std::string(kReceiveError) + "too many files are being received");
  const std::string url = *endpoint + "/received/" + std::to_string(*handle) + "/" + file->key;
  co_return CommandOutcome::success(nlohmann::json{{"handle", *handle}, {"url", url}});
}

boost::asio::awaitable<CommandOutcome> finish_received_file(std::shared_ptr<CoreEngine> engine, uint32_t handle) {
  auto file = received_files().take(handle);
  if (!file) co_return CommandOutcome::failure(std::string(kReceiveError) + "unknown file handle");
  auto job = [file]() -> std::pair<std::string, std::string> {
    std::lock_guard g(file->m);
    if (file->written != file->size) {
      file->close_and_remove();
      return {{}, "incomplete file: " + std::to_string(file->written) + " of " + std::to_string(file->size) + " bytes"};
    }
    if (::close(file->fd) != 0) {
      int e = errno;
      file->fd = -1;
      ::unlinkat(file->dir, file->partial.c_str(), 0);
      return {{}, errno_text(e)};
    }
    file->fd = -1;
    // The partial takes the first free name; an existing file is never replaced.
    file_transfer::NameChoice choice = file_transfer::claim_free_name(
        file->name, file_transfer::kSaveNumberedNames,
        [](std::string_view n) { return file_transfer::new_transfer_id() + "-" + std::string(n); },
        [&](const std::string& candidate) {
          return ::renameat2(file->dir, file->partial.c_str(), file->dir, candidate.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                                                : errno;
        });
    if (!choice.name) {
      ::unlinkat(file->dir, file->partial.c_str(), 0);
      return {{}, errno_text(choice.error)};
    }
    return {QFile::decodeName(QByteArray::fromStdString((file->folder / *choice.name).string())).toStdString(), {}};
  };
  auto [path, error] = co_await system::on_blocking_pool(*engine, std::move(job));
  if (path.empty()) co_return CommandOutcome::failure(std::string(kReceiveError) + error);
  co_return CommandOutcome::success(path);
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
