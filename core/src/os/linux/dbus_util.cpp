/*
 * Short blocking libdbus exchanges. connect opens a private bus connection, and ConnectionPtr
 * closes it. call_bool, get_bool_property and name_available build a method call and send it
 * through the shared call helper, which turns auto-start off and waits up to a timeout; they then
 * read a boolean, or a list of names, from the reply. send_call sends a call that expects no
 * reply, and append_string_dict writes an a{ss} argument. Error details from the bus are dropped,
 * so each helper reports failure only as false, nullopt or a null pointer.
 */
#include "os/linux/dbus_util.h"

#include <mutex>

namespace zvr::os::linux_dbus {

namespace {

// libdbus needs its thread locks set up before any connection exists if connections may be used
// from several threads; call_once makes this happen once per process whichever thread connects
// first.
void init_threads() {
  static std::once_flag once;
  std::call_once(once, [] { dbus_threads_init_default(); });
}

struct MessageUnref {
  void operator()(DBusMessage* m) const {
    if (m) dbus_message_unref(m);
  }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// Returns null for a null connection or message, and also on a timeout or error reply, because the
// error text is freed unread. The caller owns the reply through the returned pointer.
MessagePtr call(DBusConnection* conn, DBusMessage* msg, int timeout_ms) {
  if (!conn || !msg) return nullptr;
  // Asking must not start a service that is not running.
  dbus_message_set_auto_start(msg, FALSE);
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, msg, timeout_ms, &err);
  dbus_error_free(&err);
  return MessagePtr(reply);
}

// A boolean answer, possibly wrapped in a variant (Properties.Get).
std::optional<bool> read_bool(DBusMessage* reply) {
  if (!reply) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply, &it)) return std::nullopt;
  // Unwraps one variant level. That makes the same reader work for a plain boolean return and for
  // Properties.Get, which returns the value as a variant.
  if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(&it, &inner);
    it = inner;
  }
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_BOOLEAN) return std::nullopt;
  dbus_bool_t value = FALSE;
  dbus_message_iter_get_basic(&it, &value);
  return value != FALSE;
}

}  // namespace

// A private connection has to be closed before its last reference is dropped. Unref alone is not
// enough for a connection from dbus_bus_get_private.
void ConnectionCloser::operator()(DBusConnection* c) const {
  if (!c) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

ConnectionPtr connect(DBusBusType bus, std::string* error) {
  init_threads();
  DBusError err;
  dbus_error_init(&err);
  // Private, so the connection is not shared with other code in the process and closing it affects
  // nobody else.
  DBusConnection* c = dbus_bus_get_private(bus, &err);
  if (!c) {
    if (error) *error = err.message ? err.message : "cannot connect to the bus";
    dbus_error_free(&err);
    return nullptr;
  }
  dbus_error_free(&err);
  // dbus_bus_get connections default to exiting the process when the bus goes away; that is turned
  // off here so that losing the bus only fails the calls.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  return ConnectionPtr(c);
}

bool name_available(DBusConnection* conn, const char* name, int timeout_ms) {
  MessagePtr msg(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner"));
  // Failing to build the query counts as "not available" rather than as an error.
  if (!msg || !dbus_message_append_args(msg.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return false;
  // A name with a current owner answers at once. Only when it has none, or the query fails, does
  // the bus's list of activatable names decide.
  if (read_bool(call(conn, msg.get(), timeout_ms).get()).value_or(false)) return true;

  MessagePtr list(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "ListActivatableNames"));
  MessagePtr reply = call(conn, list.get(), timeout_ms);
  if (!reply) return false;
  DBusMessageIter it, arr;
  // The reply must start with an array. The loop stops at the first element that is not a string,
  // which includes the end of the array.
  if (!dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return false;
  dbus_message_iter_recurse(&it, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
    const char* n = nullptr;
    dbus_message_iter_get_basic(&arr, &n);
    if (n && std::string_view(n) == name) return true;
    dbus_message_iter_next(&arr);
  }
  return false;
}

std::optional<bool> call_bool(DBusConnection* conn, const char* destination, const char* path,
                              const char* interface, const char* method, int timeout_ms) {
  MessagePtr msg(dbus_message_new_method_call(destination, path, interface, method));
  return read_bool(call(conn, msg.get(), timeout_ms).get());
}

bool send_call(DBusConnection* conn, const char* destination, const char* path, const char* interface,
               const char* method) {
  // A null message (out of memory) and a null connection both give false before anything is sent.
  MessagePtr msg(dbus_message_new_method_call(destination, path, interface, method));
  if (!conn || !msg) return false;
  dbus_message_set_auto_start(msg.get(), FALSE);
  // No reply is expected, so the bus sends none back. The flush pushes the message out before the
  // caller can close the connection.
  dbus_message_set_no_reply(msg.get(), TRUE);
  if (!dbus_connection_send(conn, msg.get(), nullptr)) return false;
  dbus_connection_flush(conn);
  return true;
}

std::optional<bool> get_bool_property(DBusConnection* conn, const char* destination, const char* path,
                                      const char* interface, const char* property, int timeout_ms) {
  MessagePtr msg(dbus_message_new_method_call(destination, path, "org.freedesktop.DBus.Properties", "Get"));
  if (!msg ||
      !dbus_message_append_args(msg.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  return read_bool(call(conn, msg.get(), timeout_ms).get());
}

bool append_string_dict(DBusMessage* msg, const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  DBusMessageIter it, dict, entry;
  dbus_message_iter_init_append(msg, &it);
  if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{ss}", &dict)) return false;
  for (const auto& [key, value] : entries) {
    // The views need not end with a NUL, and libdbus reads C strings, so each key and value is
    // copied into a std::string first.
    const std::string k(key), v(value);
    const char* kp = k.c_str();
    const char* vp = v.c_str();
    if (!dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &kp) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &vp) ||
        !dbus_message_iter_close_container(&dict, &entry)) {
      // On any failure the half-built array is abandoned, so the message is not left with an open
      // container.
      dbus_message_iter_abandon_container_if_open(&it, &dict);
      return false;
    }
  }
  return dbus_message_iter_close_container(&it, &dict);
}

}  // namespace zvr::os::linux_dbus
