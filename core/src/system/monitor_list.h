// The monitor_list message of the host's monitors, from the same enumeration the capture uses, so
// index i names the same monitor in the list and in switch_monitor.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace zvr::system {

// nullopt when no monitor is known (no message is sent then).
std::optional<nlohmann::json> build_monitor_list_message();

}  // namespace zvr::system
