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
#include "system/blocking.h"
#include "util/channels.h"

namespace zvr::desktop {

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// One received file being written: the receive folder (held open, links not followed), the
// hidden partial file and the name it gets when complete.
struct ReceivedFile {
  int dir = -1;
  int fd = -1;
  std::filesystem::path folder;
  std::string partial;
  std::string name;
  uint64_t size = 0;
  uint64_t written = 0;
  std::mutex m;  // one write, finish or abort at a time

  void close_and_remove() {
    if (fd >= 0) {
      ::close(fd);
      ::unlinkat(dir, partial.c_str(), 0);
      fd = -1;
    }
    if (dir >= 0) ::close(dir);
    dir = -1;
  }
  ~ReceivedFile() { close_and_remove(); }
};

// The files the window's page is receiving, by handle.
class ReceivedFiles {
 public:
  std::optional<uint32_t> add(std::shared_ptr<ReceivedFile> f) {
    std::lock_guard g(m_);
    if (open_.size() >= kMaxReceivedFiles) return std::nullopt;
    uint32_t h = next_++;
    open_[h] = std::move(f);
    return h;
  }
  std::shared_ptr<ReceivedFile> get(uint32_t h) {
    std::lock_guard g(m_);
    auto it = open_.find(h);
    return it == open_.end() ? nullptr : it->second;
  }
  std::shared_ptr<ReceivedFile> take(uint32_t h) {
    std::lock_guard g(m_);
    auto it = open_.find(h);
    if (it == open_.end()) return nullptr;
    auto f = std::move(it->second);
    open_.erase(it);
    return f;
  }

 private:
  std::mutex m_;
  std::map<uint32_t, std::shared_ptr<ReceivedFile>> open_;
  uint32_t next_ = 1;
};

ReceivedFiles& received_files() {
  static ReceivedFiles files;
  return files;
}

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
    f->fd = ::openat(f->dir, f->partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f->fd < 0) return {nullptr, std::string(kReceiveError) + errno_text(errno)};
    return {f, {}};
  };
  auto [file, error] = co_await system::on_blocking_pool(*engine, std::move(job));
  if (!file) co_return CommandOutcome::failure(error);
  auto handle = received_files().add(file);
  if (!handle) co_return CommandOutcome::failure(std::string(kReceiveError) + "too many files are being received");
  co_return CommandOutcome::success(nlohmann::json{{"handle", *handle}});
}

boost::asio::awaitable<CommandOutcome> write_received_file(std::shared_ptr<CoreEngine> engine, uint32_t handle,
                                                           uint64_t offset, std::string data) {
  auto file = received_files().get(handle);
  if (!file) co_return CommandOutcome::failure(std::string(kReceiveError) + "unknown file handle");
  if (data.size() > kMaxReceivedPieceText) co_return CommandOutcome::failure(std::string(kReceiveError) + "piece too large");
  auto job = [file, offset, data = std::move(data)]() -> std::string {
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size())),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return "invalid base64 piece";
    const QByteArray& bytes = *decoded;
    std::lock_guard g(file->m);
    if (file->fd < 0) return "the file was closed";
    const auto n = static_cast<uint64_t>(bytes.size());
    if (offset > file->size || n > file->size - offset) return "piece beyond the declared size";
    uint64_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(file->fd, bytes.constData() + done, n - done, static_cast<off_t>(offset + done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno_text(errno);
      done += static_cast<uint64_t>(w);
    }
    file->written += n;
    return {};
  };
  std::string error = co_await system::on_blocking_pool(*engine, std::move(job));
  if (!error.empty()) {
    // A file with a lost piece can never be completed: it goes now.
    if (auto gone = received_files().take(handle)) {
      auto drop = [gone] {
        std::lock_guard g(gone->m);
        gone->close_and_remove();
      };
      co_await system::on_blocking_pool(*engine, std::move(drop));
    }
    co_return CommandOutcome::failure(std::string(kReceiveError) + error);
  }
  co_return CommandOutcome::success();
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
