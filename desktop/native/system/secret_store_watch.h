// Tells the window when an item of the Secret Service changes, whoever changed it (the window
// itself, `zvr_desktop --set-password` in another process, a keyring tool), so that the page can
// re-read whether an unattended password is stored instead of showing what it read at start.
#pragma once

#include <QObject>

#include <functional>

class QDBusMessage;

namespace zvr::desktop {

class SecretStoreWatch : public QObject {
  Q_OBJECT

 public:
  // `changed` runs on the GUI thread for every item created, changed or deleted in any
  // collection. Without a session bus nothing is watched and `changed` never runs.
  explicit SecretStoreWatch(std::function<void()> changed, QObject* parent = nullptr);

 private Q_SLOTS:
  void onItemSignal(const QDBusMessage& message);

 private:
  std::function<void()> changed_;
};

}  // namespace zvr::desktop
