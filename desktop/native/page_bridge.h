// The page bridge: commands and events between the main window's page and the native side.
// Lives on the GUI thread.
//
// Its state belongs to one page load. The adapter injected into every load makes up a random
// load key and sends it with each call; answers and events carry the key back and the adapter
// drops those of another load. When a call arrives with a new key, the listeners of the earlier
// loads are dropped, so a reload never inherits subscriptions or answers of the page it replaced;
// the files the earlier load was receiving are released then too, or at once when the page crashes.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "command.h"
#include "page_events.h"

class QWebEnginePage;

namespace zvr::desktop {

class Dispatcher;

// qwebchannel.js must come before it; runs in the main world at document creation.
extern const char* const kBridgeAdapter;

class PageBridge : public QObject {
  Q_OBJECT

 public:
  PageBridge(QString label, QWebEnginePage* page, Dispatcher& dispatcher);

  // Hands an event to the current load's listeners of its name, in the order they subscribed.
  void deliver(const QString& event, const QString& payload);

  Q_INVOKABLE void invoke(const QString& load, int id, const QString& command, const QString& args);

 Q_SIGNALS:
  void resolved(const QString& load, int id, bool ok, const QString& payload);
  void eventFired(const QString& load, int handler, int eventId, const QString& event, const QString& payload);

 private:
  struct Listener {
    uint32_t id;
    QString event;
    uint32_t handler;
  };

  // False for a key of a load that was replaced already.
  bool enter_load(const QString& load);
  void answer(const QString& load, int id, const CommandOutcome& outcome);
  CommandOutcome framework_command(const std::string& name, const std::string& args);

  QString label_;
  QPointer<QWebEnginePage> page_;
  Dispatcher& dispatcher_;
  QString load_;
  std::set<QString> retired_loads_;
  std::vector<Listener> listeners_;
  uint32_t next_listener_ = 1;
};

// Delivers the core's page events through the bridge, from any thread.
class BridgeEventSink : public PageEventSink {
 public:
  explicit BridgeEventSink(PageBridge* bridge) : bridge_(bridge) {}
  void emit_json(const std::string& event, std::string payload_json) override;

 private:
  PageBridge* bridge_;
};

}  // namespace zvr::desktop
