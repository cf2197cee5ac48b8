#include "secret_store_watch.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace zvr::desktop {

SecretStoreWatch::SecretStoreWatch(std::function<void()> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Any sender and object path: collections live at paths the service chooses.
  for (const char* member : {"ItemCreated", "ItemChanged", "ItemDeleted"}) {
    bus.connect(QString(), QString(), QStringLiteral("org.freedesktop.Secret.Collection"), QString::fromLatin1(member),
                this, SLOT(onItemSignal(QDBusMessage)));
  }
}

void SecretStoreWatch::onItemSignal(const QDBusMessage&) {
  if (changed_) changed_();
}

}  // namespace zvr::desktop
