// Small blocking helpers over libdbus for the platform layer: private connections (never the
// shared one, so nothing is cached across calls) and calls that end within a timeout and never
// start a service that is not already running.
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvr::os::linux_dbus {

struct ConnectionCloser {
  void operator()(DBusConnection* c) const;
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;

// A new private connection to the bus; null with *error set when there is none.
ConnectionPtr connect(DBusBusType bus, std::string* error = nullptr);

// Whether `name` has an owner or can be started by the bus.
bool name_available(DBusConnection* conn, const char* name, int timeout_ms);

// Calls a method without arguments that answers one boolean. nullopt on any failure.
std::optional<bool> call_bool(DBusConnection* conn, const char* destination, const char* path,
                              const char* interface, const char* method, int timeout_ms);

// Sends a method call without arguments and does not wait for the answer. False when it could
// not be sent.
bool send_call(DBusConnection* conn, const char* destination, const char* path, const char* interface,
               const char* method);

// Reads a boolean property through org.freedesktop.DBus.Properties.Get. nullopt on any failure.
std::optional<bool> get_bool_property(DBusConnection* conn, const char* destination, const char* path,
                                      const char* interface, const char* property, int timeout_ms);

// Appends a dictionary of texts (a{ss}) to `msg`'s arguments. False when out of memory.
bool append_string_dict(DBusMessage* msg, const std::vector<std::pair<std::string_view, std::string_view>>& entries);

}  // namespace zvr::os::linux_dbus
