/*
 * Builds the monitor_list message from os::list_monitors, reporting nullopt whenever
 * monitor_list_json yields null.
 */
#include "system/monitor_list.h"

#include "os/monitors.h"
#include "session/system_control.h"

namespace zvr::system {

std::optional<nlohmann::json> build_monitor_list_message() {
  nlohmann::json message = monitor_list_json(os::list_monitors());
  if (message.is_null()) return std::nullopt;
  return message;
}

}  // namespace zvr::system
