/*
 * Carries calls between the page and the native side over the web channel. The injected adapter
 * gives each load a random key, queues calls until the channel is up and matches answers to their
 * promises by call id. PageBridge checks the page's origin and load, answers the framework's own
 * "plugin:" commands itself and hands every other command to the Dispatcher, whose replies are
 * queued back to the bridge's thread before the resolved signal goes out. Event subscriptions are
 * kept as listeners of the current load and fed by deliver, which BridgeEventSink reaches through
 * the event loop.
 */
#include "page_bridge.h"

#include <QCoreApplication>
#include <QWebEnginePage>

#include <cctype>

#include "app.h"
#include "command_args.h"
#include "dispatcher.h"
#include "os/startup_settings.h"
#include "received_files.h"
#include "util/json.h"

namespace zvr::desktop {

// Loaded into the main window's page only, at the app's origin, before any page script.
const char* const kBridgeAdapter = R"JS(
(function () {
  'use strict';
  if (window.top !== window || location.origin !== 'zvr://app') return;
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  // This load's key: answers and events of any other load (the page before a reload) are ignored.
  const load = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const pending = new Map();
  const handlers = new Map();
  const waiting = [];
  let nextCall = 1;
  let nextHandler = 1;
  let bridge = null;
  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.zvrBridge;
    bridge.resolved.connect((from, id, ok, payload) => {
      if (from !== load) return;
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) return call.reject(payload);
      try {
        call.resolve(JSON.parse(payload));
      } catch (e) {
        call.reject(String(e));
      }
    });
    bridge.eventFired.connect((from, handler, eventId, event, payload) => {
      if (from !== load) return;
      const fn = handlers.get(handler);
      if (!fn) return;
      try {
        fn({ event, id: eventId, payload: JSON.parse(payload) });
      } catch (e) {
        console.error(e);
      }
    });
    for (const send of waiting.splice(0)) send();
  });
  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return reject(String(e));
      }
      if (text === undefined) text = '{}';
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const send = () => bridge.invoke(load, id, String(command), text);
      if (bridge) send();
      else waiting.push(send);
    });
  }
  async function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('the handler must be a function');
    const key = nextHandler++;
    handlers.set(key, handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, handler: key });
    } catch (e) {
      handlers.delete(key);
      throw e;
    }
    return () => {
      handlers.delete(key);
      return invoke('plugin:event|unlisten', { event, eventId });
    };
  }
  Object.defineProperty(window, '__ZVR__', { value: Object.freeze({ invoke, listen }) });
})();
)JS";

namespace {

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

}  // namespace

PageBridge::PageBridge(QString label, QWebEnginePage* page, Dispatcher& dispatcher)
    : label_(std::move(label)), page_(page), dispatcher_(dispatcher) {
  // A crashed page writes no more: the files it was receiving go at once, not at its next load.
  if (page_) {
    connect(page_, &QWebEnginePage::renderProcessTerminated, this, [] { received_files().page_gone(); });
  }
}

void PageBridge::deliver(const QString& event, const QString& payload) {
  // Matching listeners are copied first, so the loop does not walk listeners_ while emitting; with
  // none matching nothing is sent.
  std::vector<Listener> targets;
  for (const auto& l : listeners_) {
    if (l.event == event) targets.push_back(l);
  }
  // Each emission carries the current load key, which the adapter checks before calling the
  // handler.
  for (const auto& l : targets) Q_EMIT eventFired(load_, l.handler, l.id, event, payload);
}

bool PageBridge::enter_load(const QString& load) {
  // Three cases: the current key passes; an empty or retired key is refused, and its call gets no
  // answer; a new key retires the current one, if any, and clears the listeners. Example: after
  // loads A then B, a late call with key A is refused and one with key B passes.
  if (load == load_) return true;
  if (load.isEmpty() || retired_loads_.count(load)) return false;
  if (!load_.isEmpty()) {
    retired_loads_.insert(load_);
    // The page before this load can finish nothing it was receiving.
    received_files().page_gone();
  }
  load_ = load;
  listeners_.clear();
  return true;
}

void PageBridge::invoke(const QString& load, int id, const QString& command, const QString& args) {
  // The origin is checked before the load is entered, so a page at another origin can neither run
  // commands nor retire the app's load.
  if (!page_ || !is_app_origin(page_->url())) {
    answer(load, id, CommandOutcome::failure("this page has no access to the program's commands"));
    return;
  }
  if (!enter_load(load)) return;  // a page that is gone already
  std::string name = command.toStdString();
  if (name.rfind("plugin:", 0) == 0) {
    answer(load, id, framework_command(name, args.toStdString()));
    return;
  }
  // The reply may run on a runtime thread; the queued call moves the answer to the bridge's
  // thread, where the signal is emitted.
  bool taken = dispatcher_.dispatch(name, args.toStdString(), [this, load, id](CommandOutcome outcome) {
    QMetaObject::invokeMethod(
        this, [this, load, id, outcome = std::move(outcome)] { answer(load, id, outcome); }, Qt::QueuedConnection);
  });
  // A false return means the dispatcher did not take the reply, so the bridge answers the missing
  // command itself.
  if (!taken) answer(load, id, CommandOutcome::failure("command " + name + " not found"));
}

void PageBridge::answer(const QString& load, int id, const CommandOutcome& outcome) {
  // A success sends its value as sorted JSON text for the adapter to parse; a failure sends the
  // bare error text, with which the adapter rejects.
  if (outcome.ok) Q_EMIT resolved(load, id, true, QString::fromStdString(json::write_sorted(outcome.value)));
  else Q_EMIT resolved(load, id, false, QString::fromStdString(outcome.error));
}

// The framework's own commands that the page may use; everything else of it is refused.
CommandOutcome PageBridge::framework_command(const std::string& name, const std::string& args) {
  if (name == "plugin:event|listen") {
    Arguments a(name, args);
    auto event = a.text("event");
    auto handler = a.u32("handler");
    // The optionals are dereferenced only after a.ok() has passed.
    if (!a.ok()) return CommandOutcome::failure(a.error());
    if (!valid_event_name(*event)) {
      return CommandOutcome::failure("invalid event name `" + *event +
                                     "`: only letters, digits, `-`, `/`, `:` and `_` are allowed");
    }
    // Each listen adds an entry, even for an event already subscribed; ids rise from 1 and are not
    // reset when a load is entered.
    uint32_t listener = next_listener_++;
    listeners_.push_back({listener, QString::fromStdString(*event), *handler});
    return CommandOutcome::success(listener);
  }
  if (name == "plugin:event|unlisten") {
    Arguments a(name, args);
    auto event = a.text("event");
    auto listener = a.u32("eventId");
    if (!a.ok()) return CommandOutcome::failure(a.error());
    // Only an entry whose id and event both match is removed; no match still answers success.
    std::erase_if(listeners_, [&](const Listener& l) {
      return l.id == *listener && l.event == QString::fromStdString(*event);
    });
    return CommandOutcome::success();
  }
  // Autostart commands are served to the window labelled "main" only; other windows fall through
  // to the refusal below. Each os call returns an error text, or nullopt on success.
  if (name.rfind("plugin:autostart|", 0) == 0 && label_ == "main") {
    std::optional<std::string> error;
    if (name == "plugin:autostart|is_enabled") {
      bool enabled = false;
      if (!(error = os::start_at_login_enabled(&enabled))) return CommandOutcome::success(enabled);
    } else if (name == "plugin:autostart|enable") {
      if (!(error = os::enable_start_at_login(QCoreApplication::applicationFilePath().toStdString()))) {
        return CommandOutcome::success();
      }
    } else if (name == "plugin:autostart|disable") {
      if (!(error = os::disable_start_at_login())) return CommandOutcome::success();
    } else {
      return CommandOutcome::failure("command " + name + " not found");
    }
    return CommandOutcome::failure(*error);
  }
  return CommandOutcome::failure(name + " not allowed for window `" + label_.toStdString() + "`");
}

void BridgeEventSink::emit_json(const std::string& event, std::string payload_json) {
  QString name = QString::fromStdString(event);
  QString payload = QString::fromStdString(payload_json);
  // Queued calls from one thread run in the order posted; the bridge outlives every emitter
  // (the runtime is stopped before the bridge goes).
  QMetaObject::invokeMethod(
      bridge_, [b = bridge_, name, payload] { b->deliver(name, payload); }, Qt::QueuedConnection);
}

}  // namespace zvr::desktop
