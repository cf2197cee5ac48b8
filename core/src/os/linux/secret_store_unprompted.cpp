// The read that checks a password a controller sent, straight over the Secret Service's D-Bus
// interface instead of through libsecret: libsecret unlocks a locked collection before it reads,
// and an unlock is a prompt on the host's screen, raised by whoever sends an offer. Here nothing
// is ever unlocked and no prompt is ever followed: an item in a locked collection is answered as
// locked at once. The session is "plain": the secret crosses the user's own session bus, which
// only the user's own processes can watch, and those can ask the unlocked store themselves.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "os/linux/dbus_util.h"
#include "os/secret_store.h"
#include "util/utf8.h"

namespace zvr::os {

namespace {

// Reads one item over a private session-bus connection, with every D-Bus call drawing on one
// shared deadline. secret_store_read_unprompted checks the address, then builds a Reader whose
// deadline is now plus secret_store_timeout(). Reader::read connects, checks that the Secret
// Service name is present, opens a "plain" session, and searches under the "server" and "user"
// attributes. It then either reads the first unlocked match or decides between locked and not
// found, and closes the session. The session path kept in session_ must exist before get_secret
// runs, because GetSecret names it.
constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";

// Deleter for replies and requests held in MessagePtr, so a reply is released on every return
// path; a null pointer is ignored.
struct MessageUnref {
  void operator()(DBusMessage* m) const {
    if (m) dbus_message_unref(m);
  }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

using Kind = SecretStoreFailure::Kind;
using Clock = std::chrono::steady_clock;

// One Reader is built for each read: the connection, the session path and the deadline live only
// as long as that call.
class Reader {
 public:
  explicit Reader(Clock::time_point deadline) : deadline_(deadline) {}

  // Steps run strictly in order, and each failure returns at once. A failure inside
  // read_in_session still closes the session, but one from open_session leaves nothing to close.
  std::variant<std::string, SecretStoreFailure> read(const std::string& service, const std::string& account) {
    std::string error;
    conn_ = linux_dbus::connect(DBUS_BUS_SESSION, &error);
    if (!conn_) return SecretStoreFailure{Kind::Unreachable, "no session bus: " + error};
    // Checking the name first turns an absent service into Unreachable rather than a failed method
    // call later.
    if (!linux_dbus::name_available(conn_.get(), kName, remaining_ms())) {
      return SecretStoreFailure{Kind::Unreachable, "no Secret Service on the session bus"};
    }
    auto session = open_session();
    if (auto* f = std::get_if<SecretStoreFailure>(&session)) return *f;
    session_ = std::get<std::string>(session);
    auto out = read_in_session(service, account);
    close_session();
    return out;
  }

 private:
  // Never below 1 ms: with a deadline 250 ms away this gives 250, and with one already 30 ms past
  // it gives 1, so late calls still get a tiny positive timeout instead of zero or a negative
  // value.
  int remaining_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::max<long long>(1, left));
  }

  // The reply, or the failure (the bus's own words; a timeout as such).
  std::variant<MessagePtr, SecretStoreFailure> call(DBusMessage* msg) {
    // dbus_message_new_method_call returns null only when memory runs out, so a null request is
    // reported as that.
    if (!msg) return SecretStoreFailure{Kind::Refused, "out of memory"};
    // Without auto-start the bus does not launch a Secret Service that is not already running; the
    // call fails instead.
    dbus_message_set_auto_start(msg, FALSE);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_.get(), msg, remaining_ms(), &err);
    if (reply) {
      dbus_error_free(&err);
      return MessagePtr(reply);
    }
    // Refused is the default: the service answered and said no. Transport-level errors (no reply,
    // timeout, disconnect, no owner) are turned into Unreachable below.
    SecretStoreFailure f{Kind::Refused, err.message ? err.message : "the Secret Service failed the call"};
    if (err.name && (std::strcmp(err.name, DBUS_ERROR_NO_REPLY) == 0 || std::strcmp(err.name, DBUS_ERROR_TIMEOUT) == 0 ||
                     std::strcmp(err.name, DBUS_ERROR_DISCONNECTED) == 0 ||
                     std::strcmp(err.name, DBUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                     std::strcmp(err.name, DBUS_ERROR_NAME_HAS_NO_OWNER) == 0)) {
      f.kind = Kind::Unreachable;
    }
    // Checked after the transport list, so a locked item always wins and gets the same text
    // read_in_session uses.
    if (err.name && std::string_view(err.name) == "org.freedesktop.Secret.Error.IsLocked") {
      f = {Kind::Unreachable, "the keyring that holds the item is locked"};
    }
    dbus_error_free(&err);
    return f;
  }

  // OpenSession takes the algorithm and a variant input (an empty string for "plain"), and answers
  // with an output variant followed by the session's object path.
  std::variant<std::string, SecretStoreFailure> open_session() {
    MessagePtr msg(dbus_message_new_method_call(kName, kServicePath, kServiceIface, "OpenSession"));
    if (!msg) return SecretStoreFailure{Kind::Refused, "out of memory"};
    DBusMessageIter it, var;
    const char* algorithm = "plain";
    const char* empty = "";
    dbus_message_iter_init_append(msg.get(), &it);
    if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &algorithm) ||
        !dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "s", &var) ||
        !dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &empty) || !dbus_message_iter_close_container(&it, &var)) {
      return SecretStoreFailure{Kind::Refused, "out of memory"};
    }
    auto reply = call(msg.get());
    if (auto* f = std::get_if<SecretStoreFailure>(&reply)) return *f;
    DBusMessageIter r;
    DBusMessage* m = std::get<MessagePtr>(reply).get();
    // The first argument is the algorithm's output, which "plain" leaves unused; it is stepped
    // over to reach the path.
    if (!dbus_message_iter_init(m, &r) || !dbus_message_iter_next(&r) ||
        dbus_message_iter_get_arg_type(&r) != DBUS_TYPE_OBJECT_PATH) {
      return SecretStoreFailure{Kind::Refused, "the Secret Service opened no session"};
    }
    const char* path = nullptr;
    dbus_message_iter_get_basic(&r, &path);
    // A null path becomes "/", so session_ is never empty after a successful open.
    return std::string(path ? path : "/");
  }

  // Errors from Close are ignored: the secret has already been read or has failed. Clearing
  // session_ makes a second call do nothing.
  void close_session() {
    if (session_.empty()) return;
    MessagePtr msg(dbus_message_new_method_call(kName, session_.c_str(), "org.freedesktop.Secret.Session", "Close"));
    if (msg) (void)call(msg.get());
    session_.clear();
  }

  // Collects the object paths of one array argument. A non-array gives an empty list, and at most
  // 64 paths are kept.
  static std::vector<std::string> paths(DBusMessageIter* it) {
    std::vector<std::string> out;
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
    DBusMessageIter arr;
    dbus_message_iter_recurse(it, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_OBJECT_PATH && out.size() < 64) {
      const char* p = nullptr;
      dbus_message_iter_get_basic(&arr, &p);
      if (p) out.emplace_back(p);
      dbus_message_iter_next(&arr);
    }
    return out;
  }

  // (unlocked, locked) items filed under the service and account QtKeychain uses.
  std::variant<std::pair<std::vector<std::string>, std::vector<std::string>>, SecretStoreFailure> search(
      const std::string& service, const std::string& account) {
    MessagePtr msg(dbus_message_new_method_call(kName, kServicePath, kServiceIface, "SearchItems"));
    if (!msg) return SecretStoreFailure{Kind::Refused, "out of memory"};
    if (!linux_dbus::append_string_dict(msg.get(), {{"server", service}, {"user", account}})) {
      return SecretStoreFailure{Kind::Refused, "out of memory"};
    }
    auto reply = call(msg.get());
    if (auto* f = std::get_if<SecretStoreFailure>(&reply)) return *f;
    DBusMessageIter r;
    if (!dbus_message_iter_init(std::get<MessagePtr>(reply).get(), &r)) {
      return SecretStoreFailure{Kind::Refused, "the Secret Service answered the search with nothing"};
    }
    auto unlocked = paths(&r);
    // The return of iter_next is not checked: if a second argument is missing, paths sees no array
    // and the locked list stays empty.
    dbus_message_iter_next(&r);
    auto locked = paths(&r);
    return std::make_pair(std::move(unlocked), std::move(locked));
  }

  // Whether the default collection is locked (a locked one may hide its items from a search).
  std::optional<bool> default_collection_locked() {
    // An unbuilt request or a failed call gives nullopt, which read_in_session reports as not
    // knowing whether the item exists.
    MessagePtr msg(dbus_message_new_method_call(kName, kServicePath, kServiceIface, "ReadAlias"));
    const char* name = "default";
    if (!msg || !dbus_message_append_args(msg.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return std::nullopt;
    auto reply = call(msg.get());
    if (std::holds_alternative<SecretStoreFailure>(reply)) return std::nullopt;
    DBusMessageIter r;
    const char* path = nullptr;
    if (!dbus_message_iter_init(std::get<MessagePtr>(reply).get(), &r) ||
        dbus_message_iter_get_arg_type(&r) != DBUS_TYPE_OBJECT_PATH) {
      return std::nullopt;
    }
    dbus_message_iter_get_basic(&r, &path);
    // The alias "/" means there is no default collection, so it cannot be hiding anything.
    if (!path || std::string_view(path) == "/") return false;  // no default collection: nothing hidden
    return linux_dbus::get_bool_property(conn_.get(), kName, path, "org.freedesktop.Secret.Collection", "Locked",
                                         remaining_ms());
  }

  // QtKeychain files binary data base64-encoded, marked by the item's "type" attribute.
  bool stored_as_base64(const std::string& item) {
    // Any failure here counts as "not base64", so the stored bytes are returned as they are.
    MessagePtr msg(dbus_message_new_method_call(kName, item.c_str(), "org.freedesktop.DBus.Properties", "Get"));
    const char* iface = "org.freedesktop.Secret.Item";
    const char* prop = "Attributes";
    if (!msg || !dbus_message_append_args(msg.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID)) {
      return false;
    }
    auto reply = call(msg.get());
    if (std::holds_alternative<SecretStoreFailure>(reply)) return false;
    DBusMessageIter r, var, arr, entry;
    if (!dbus_message_iter_init(std::get<MessagePtr>(reply).get(), &r) ||
        dbus_message_iter_get_arg_type(&r) != DBUS_TYPE_VARIANT) {
      return false;
    }
    dbus_message_iter_recurse(&r, &var);
    if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_ARRAY) return false;
    dbus_message_iter_recurse(&var, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
      dbus_message_iter_recurse(&arr, &entry);
      const char* k = nullptr;
      const char* v = nullptr;
      if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
        dbus_message_iter_get_basic(&entry, &k);
        dbus_message_iter_next(&entry);
        if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&entry, &v);
      }
      // The first "type" attribute decides, and only the value "base64" turns decoding on.
      if (k && v && std::string_view(k) == "type") return std::string_view(v) == "base64";
      dbus_message_iter_next(&arr);
    }
    return false;
  }

  std::variant<std::string, SecretStoreFailure> get_secret(const std::string& item) {
    // Asked before GetSecret, with its own call on the same deadline.
    const bool base64 = stored_as_base64(item);
    MessagePtr msg(dbus_message_new_method_call(kName, item.c_str(), "org.freedesktop.Secret.Item", "GetSecret"));
    const char* session = session_.c_str();
    if (!msg || !dbus_message_append_args(msg.get(), DBUS_TYPE_OBJECT_PATH, &session, DBUS_TYPE_INVALID)) {
      return SecretStoreFailure{Kind::Refused, "out of memory"};
    }
    auto reply = call(msg.get());
    // Locked between the search and the read: an error too, and still no unlock from here.
    if (auto* f = std::get_if<SecretStoreFailure>(&reply)) return *f;
    DBusMessage* m = std::get<MessagePtr>(reply).get();
    DBusMessageIter r, st, bytes;
    // The reply is one struct holding the session, the parameters, the value bytes and the content
    // type.
    if (!dbus_message_iter_init(m, &r) || dbus_message_iter_get_arg_type(&r) != DBUS_TYPE_STRUCT) {
      return SecretStoreFailure{Kind::Refused, "the Secret Service answered the read with no secret"};
    }
    dbus_message_iter_recurse(&r, &st);
    dbus_message_iter_next(&st);  // the session
    dbus_message_iter_next(&st);  // the parameters (none for "plain")
    if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&st) != DBUS_TYPE_BYTE) {
      return SecretStoreFailure{Kind::Refused, "the Secret Service answered the read with no secret"};
    }
    dbus_message_iter_recurse(&st, &bytes);
    const unsigned char* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &n);
    // The secret is copied out of the message into a std::string before that memory is wiped.
    std::string secret = data && n > 0 ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n)) : "";
    // The reply's own copy of the secret goes before the message's memory is handed back.
    if (data && n > 0) OPENSSL_cleanse(const_cast<unsigned char*>(data), static_cast<size_t>(n));
    if (!base64) return secret;
    // EVP_DecodeBlock counts the padding as bytes too.
    size_t pad = 0;
    while (pad < 2 && pad < secret.size() && secret[secret.size() - 1 - pad] == '=') ++pad;
    // The input length is always enough, since the decoded output is at most three quarters of it.
    std::string decoded(secret.size(), '\0');
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                              reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()));
    // The encoded copy is wiped whether decoding worked or not.
    OPENSSL_cleanse(secret.data(), secret.size());
    // A negative length means the characters were invalid. A length below pad cannot hold the
    // padding it claims to have.
    if (len < 0 || static_cast<size_t>(len) < pad) {
      OPENSSL_cleanse(decoded.data(), decoded.size());
      return SecretStoreFailure{Kind::Refused, "the stored item is not valid base64"};
    }
    len -= static_cast<int>(pad);
    decoded.resize(static_cast<size_t>(len));
    return decoded;
  }

  // Decides in order: an unlocked match is read; a locked match means locked; no match at all
  // leads to asking whether the default collection is locked; only a known-unlocked or absent
  // default collection gives NotFound.
  std::variant<std::string, SecretStoreFailure> read_in_session(const std::string& service, const std::string& account) {
    auto found = search(service, account);
    if (auto* f = std::get_if<SecretStoreFailure>(&found)) return *f;
    auto& [unlocked, locked] = std::get<0>(found);
    // Only the first unlocked match is read; any further matches are not looked at.
    if (!unlocked.empty()) return get_secret(unlocked.front());
    if (!locked.empty()) return SecretStoreFailure{Kind::Unreachable, "the keyring that holds the item is locked"};
    auto hidden = default_collection_locked();
    if (!hidden) return SecretStoreFailure{Kind::Unreachable, "the Secret Service did not tell whether the item exists"};
    if (*hidden) return SecretStoreFailure{Kind::Unreachable, "the keyring that holds the item is locked"};
    return SecretStoreFailure{Kind::NotFound, "no item for this service and account"};
  }

  Clock::time_point deadline_;
  linux_dbus::ConnectionPtr conn_;
  std::string session_;
};

}  // namespace

std::variant<std::string, SecretStoreFailure> secret_store_read_unprompted(std::string_view service,
                                                                           std::string_view account) {
  // Every address fault gives the same BadAddress message; no bus is contacted for a bad address.
  if (service.empty() || account.empty() || !util::is_valid_utf8(service) || !util::is_valid_utf8(account)) {
    return SecretStoreFailure{Kind::BadAddress, "Invalid service or account"};
  }
  // The deadline is fixed once here, so the whole chain of calls together stays within one
  // timeout.
  Reader reader(Clock::now() + secret_store_timeout());
  return reader.read(std::string(service), std::string(account));
}

}  // namespace zvr::os
