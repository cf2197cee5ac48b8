#include "file_commands.h"

#include <QApplication>
#include <QFileDialog>
#include <QStringList>

#include <string>
#include <vector>

#include "engine.h"
#include "file_transfer/saving.h"
#include "system/blocking.h"
#include "util/channels.h"

namespace zvr::desktop {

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

}  // namespace zvr::desktop
