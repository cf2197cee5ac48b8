// Secret store on QtKeychain (Secret Service through libsecret). QtKeychain jobs live on a Qt
// event loop: they run on one thread of their own, so callers on any thread (runtime workers,
// the GUI thread, plain test programs) only post a job and wait for its answer with a timeout.
// Without a QCoreApplication in the process Qt delivers no events to that thread, so in that case
// (tests, tools) the thread creates one for itself; a program with its own QApplication must
// create it before the first call.
#include <gio/gio.h>
#include <openssl/crypto.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <qt6keychain/keychain.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "os/linux/dbus_util.h"
#include "os/secret_store.h"
#include "util/secret_wipe.h"
#include "util/utf8.h"

namespace zvr::os {

namespace {

std::atomic<long long> g_timeout_ms{10000};

// libsecret talks over GLib's shared session-bus connection, which by default raises SIGTERM in
// the whole process when the bus goes away. A vanished keyring must fail calls, not end the host.
void keep_process_alive_on_bus_loss() {
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  if (error) g_error_free(error);
}

struct JobOutcome {
  QKeychain::Error error = QKeychain::NoError;
  std::string error_string;
  QByteArray data;
};

class KeychainThread {
 public:
  static KeychainThread& instance() {
    static KeychainThread t;
    return t;
  }

  ~KeychainThread() {
    {
      std::lock_guard g(mutex_);
      // Not through an event: once the program's QApplication is gone, events to this thread are
      // no longer delivered. Waking the dispatcher from another thread is allowed.
      stopping_ = true;
      if (dispatcher_) dispatcher_->wakeUp();
    }
    if (thread_.joinable()) thread_.join();
  }

  // Runs `make_job` on the keychain thread; it returns a started job whose finished signal ends
  // the wait. The answer, or nullopt after `timeout`. A job that never finishes keeps its slot in
  // QtKeychain's queue, so later calls time out too until the store answers.
  template <class MakeJob>
  std::optional<JobOutcome> run(MakeJob make_job, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<JobOutcome>>();
    auto future = promise->get_future();
    {
      std::lock_guard g(mutex_);
      if (!context_) return std::nullopt;
      QMetaObject::invokeMethod(
          context_,
          [make_job = std::move(make_job), promise] {
            keep_process_alive_on_bus_loss();
            QKeychain::Job* job = make_job();
            job->setAutoDelete(true);
            job->setInsecureFallback(false);  // never a file in the clear
            QObject::connect(job, &QKeychain::Job::finished, [promise](QKeychain::Job* j) {
              // Again: a bus that went away since the last job (a restarted session bus) made
              // libsecret open a new shared connection, which would end the process with that bus.
              keep_process_alive_on_bus_loss();
              JobOutcome out;
              out.error = j->error();
              out.error_string = j->errorString().toStdString();
              if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j)) out.data = read->binaryData();
              promise->set_value(std::move(out));
            });
            job->start();
          },
          Qt::QueuedConnection);
    }
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  KeychainThread() {
    thread_ = std::thread([this] { run_loop(); });
    std::unique_lock lock(mutex_);
    started_cv_.wait(lock, [this] { return started_; });
  }

  void run_loop() {
    static int argc = 1;
    static char arg0[] = "zvr-secret-store";
    static char* argv[] = {arg0, nullptr};
    std::unique_ptr<QCoreApplication> own_app;
    if (!QCoreApplication::instance()) own_app = std::make_unique<QCoreApplication>(argc, argv);
    {
      QEventLoop loop;  // makes sure this thread has an event dispatcher
      QObject context;
      {
        std::lock_guard g(mutex_);
        dispatcher_ = QAbstractEventDispatcher::instance();
        context_ = &context;
        started_ = true;
      }
      started_cv_.notify_all();
      while (!stopping_) loop.processEvents(QEventLoop::WaitForMoreEvents);
      std::lock_guard g(mutex_);
      context_ = nullptr;
      dispatcher_ = nullptr;
    }
    own_app.reset();
  }

  std::mutex mutex_;
  std::condition_variable started_cv_;
  bool started_ = false;
  QObject* context_ = nullptr;
  QAbstractEventDispatcher* dispatcher_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Overwrites a secret held by Qt in place. Through constData(): data() would first copy a shared
// buffer and wipe only the copy.
void wipe(const QByteArray& bytes) {
  if (!bytes.isEmpty()) OPENSSL_cleanse(const_cast<char*>(bytes.constData()), static_cast<size_t>(bytes.size()));
}
void wipe(const QString& text) {
  if (!text.isEmpty()) {
    OPENSSL_cleanse(const_cast<QChar*>(text.constData()), static_cast<size_t>(text.size()) * sizeof(QChar));
  }
}

std::optional<SecretStoreFailure> check_address(std::string_view service, std::string_view account) {
  if (service.empty()) return SecretStoreFailure{SecretStoreFailure::Kind::BadAddress, "Invalid service: empty"};
  if (account.empty()) return SecretStoreFailure{SecretStoreFailure::Kind::BadAddress, "Invalid account: empty"};
  if (!util::is_valid_utf8(service) || !util::is_valid_utf8(account)) {
    return SecretStoreFailure{SecretStoreFailure::Kind::BadAddress, "Invalid service or account: not UTF-8"};
  }
  return std::nullopt;
}

SecretStoreFailure timeout_failure() {
  return {SecretStoreFailure::Kind::Unreachable,
          "the Secret Service did not answer within " + std::to_string(g_timeout_ms.load()) + " ms"};
}

// libsecret reports every transport problem as a plain error; tell "no store to talk to" apart by
// asking the session bus whether a Secret Service exists at all.
bool secret_service_reachable() {
  auto conn = linux_dbus::connect(DBUS_BUS_SESSION);
  return conn && linux_dbus::name_available(conn.get(), "org.freedesktop.secrets", 1000);
}

struct MessageUnref {
  void operator()(DBusMessage* m) const {
    if (m) dbus_message_unref(m);
  }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr int kProbeTimeoutMs = 2000;

// Object paths of one array of a reply; nullopt when the iterator is not at an array of them.
std::optional<size_t> count_paths(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return std::nullopt;
  DBusMessageIter arr;
  dbus_message_iter_recurse(it, &arr);
  size_t n = 0;
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_OBJECT_PATH) {
    ++n;
    dbus_message_iter_next(&arr);
  }
  return n;
}

MessagePtr ask_secrets(DBusConnection* conn, DBusMessage* msg) {
  if (!msg) return nullptr;
  dbus_message_set_auto_start(msg, FALSE);
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, kProbeTimeoutMs, &err);
  dbus_error_free(&err);
  return MessagePtr(reply);
}

enum class Presence { Absent, Locked, Unknown };

// Whether an item QtKeychain reported missing is really absent. A locked collection answers a
// read exactly like a missing item (the unlock prompt, dismissed or impossible without a screen,
// leaves an empty result), so the Secret Service is asked directly, without a prompt: a search
// lists matching items of locked collections apart, and a locked default collection may hide
// items from a search in some implementations. Blocking, a few short calls.
Presence item_presence(const std::string& service, const std::string& account) {
  auto conn = linux_dbus::connect(DBUS_BUS_SESSION);
  if (!conn) return Presence::Unknown;
  MessagePtr search(dbus_message_new_method_call(kSecretsName, "/org/freedesktop/secrets",
                                                 "org.freedesktop.Secret.Service", "SearchItems"));
  if (!search) return Presence::Unknown;
  // The attributes QtKeychain files its items under.
  if (!linux_dbus::append_string_dict(search.get(), {{"server", service}, {"user", account}})) return Presence::Unknown;
  MessagePtr found = ask_secrets(conn.get(), search.get());
  DBusMessageIter it;
  if (!found || !dbus_message_iter_init(found.get(), &it)) return Presence::Unknown;
  auto unlocked = count_paths(&it);
  if (!unlocked || !dbus_message_iter_next(&it)) return Presence::Unknown;
  auto locked = count_paths(&it);
  if (!locked) return Presence::Unknown;
  if (*locked > 0) return Presence::Locked;
  if (*unlocked > 0) return Presence::Unknown;  // there, unlocked, and still not read

  MessagePtr alias(dbus_message_new_method_call(kSecretsName, "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias"));
  const char* name = "default";
  if (!alias || !dbus_message_append_args(alias.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    return Presence::Unknown;
  }
  MessagePtr path_reply = ask_secrets(conn.get(), alias.get());
  const char* path = nullptr;
  if (!path_reply || !dbus_message_iter_init(path_reply.get(), &it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_OBJECT_PATH) {
    return Presence::Unknown;
  }
  dbus_message_iter_get_basic(&it, &path);
  if (!path || std::string_view(path) == "/") return Presence::Absent;  // no default collection yet
  auto is_locked = linux_dbus::get_bool_property(conn.get(), kSecretsName, path, "org.freedesktop.Secret.Collection",
                                                 "Locked", kProbeTimeoutMs);
  if (!is_locked) return Presence::Unknown;
  return *is_locked ? Presence::Locked : Presence::Absent;
}

SecretStoreFailure classify(const JobOutcome& out, const QString& service, const QString& account) {
  using K = SecretStoreFailure::Kind;
  switch (out.error) {
    case QKeychain::EntryNotFound:
      switch (item_presence(service.toStdString(), account.toStdString())) {
        case Presence::Absent:
          return {K::NotFound, out.error_string};
        case Presence::Locked:
          return {K::Unreachable, "the keyring that holds the item is locked"};
        case Presence::Unknown:
          break;
      }
      return {K::Unreachable, "the Secret Service did not tell whether the item exists (" + out.error_string + ")"};
    case QKeychain::AccessDenied:
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
      return {K::Unreachable, out.error_string};
    default:
      return {secret_service_reachable() ? K::Refused : K::Unreachable, out.error_string};
  }
}

std::variant<std::string, SecretStoreFailure> read_item(const QString& service, const QString& account) {
  auto out = KeychainThread::instance().run(
      [service, account] {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(account);
        return job;
      },
      secret_store_timeout());
  if (!out) return timeout_failure();
  if (out->error != QKeychain::NoError) return classify(*out, service, account);
  std::string secret(out->data.constData(), static_cast<size_t>(out->data.size()));
  wipe(out->data);
  return secret;
}

}  // namespace

void set_secret_store_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }
std::chrono::milliseconds secret_store_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

std::variant<std::string, SecretStoreFailure> secret_store_read(std::string_view service, std::string_view account) {
  if (auto bad = check_address(service, account)) return *bad;
  return read_item(qstr(service), qstr(account));
}

std::optional<SecretStoreFailure> secret_store_write(std::string_view service, std::string_view account,
                                                     std::string_view secret) {
  if (auto bad = check_address(service, account)) return bad;
  // The Secret Service path takes the secret as a C string: a U+0000 would cut it short, so such
  // a secret is refused rather than stored in part.
  if (secret.find('\0') != std::string_view::npos) {
    return SecretStoreFailure{SecretStoreFailure::Kind::BadSecret, "the secret holds a U+0000 character"};
  }
  if (!util::is_valid_utf8(secret)) {
    return SecretStoreFailure{SecretStoreFailure::Kind::BadSecret, "the secret is not valid UTF-8"};
  }
  QString service_q = qstr(service), account_q = qstr(account), secret_q = qstr(secret);
  auto out = KeychainThread::instance().run(
      [service_q, account_q, secret_q] {
        auto* job = new QKeychain::WritePasswordJob(service_q);
        job->setKey(account_q);
        job->setTextData(secret_q);
        return job;
      },
      secret_store_timeout());
  // A job that has not answered may still read the text: it is left alone then.
  if (!out) return timeout_failure();
  wipe(secret_q);  // its buffer is shared with the copy the job was made from
  if (out->error != QKeychain::NoError) return classify(*out, service_q, account_q);
  return std::nullopt;
}

std::optional<SecretStoreFailure> secret_store_delete(std::string_view service, std::string_view account) {
  if (auto bad = check_address(service, account)) return bad;
  QString service_q = qstr(service), account_q = qstr(account);
  // The Secret Service deletes a missing item without complaint; the caller must learn that
  // there was nothing to delete.
  auto existing = read_item(service_q, account_q);
  if (auto* failure = std::get_if<SecretStoreFailure>(&existing)) return *failure;
  util::wipe_secret(std::get<std::string>(existing));  // only its presence mattered
  auto out = KeychainThread::instance().run(
      [service_q, account_q] {
        auto* job = new QKeychain::DeletePasswordJob(service_q);
        job->setKey(account_q);
        return job;
      },
      secret_store_timeout());
  if (!out) return timeout_failure();
  if (out->error != QKeychain::NoError) return classify(*out, service_q, account_q);
  return std::nullopt;
}

}  // namespace zvr::os
