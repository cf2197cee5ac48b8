// The session's two "system-control" data channels: the one the controller opens (transfer
// priority, input ping, session disconnect) and the one the host opens (monitor list and host
// info on open, monitor switching), plus the monitor_list message both the session and the page
// command build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/monitors.h"
#include "session/control_message.h"
#include "util/channels.h"
#include "webrtc/data_channel.h"

namespace zvr {

class ConnectionManager;

// {"current":0,"monitors":[{"height","id","is_primary","name","scale_factor","width","x","y"}...],
// "type":"monitor_list"} in list order. A monitor without a name is "Display <id + 1>". Primary:
// every entry with the geometry of the first monitor flagged primary; with none flagged, entry 0.
// No monitors: null (no message is sent then).
nlohmann::json monitor_list_json(const std::vector<os::MonitorInfo>& monitors);

// The selected monitor: a latest-value channel of the monitor index, 0 at the start of a session.
// The capture loop holds the receiver and clamps the index to the monitors it finds.
using MonitorIndexSender = util::WatchSender<uint32_t>;
using MonitorIndexReceiver = util::WatchReceiver<uint32_t>;

// Installs the message handler of a controller-made "system-control" channel:
// - file_transfer_priority: manager->set_transfer_priority("active" when it is a JSON boolean,
//   else false), then one log line;
// - input_ping: answers {"sentAt":<as received or null>,"type":"input_pong"} on the channel;
// - session_disconnect: calls `on_session_disconnect` on the handler's thread. It must do the
//   session teardown (identity check against the active connection, flags, fields, close)
//   without blocking: spawn the close.
// Everything else is ignored. The handler holds the channel weakly: whoever owns the channel
// keeps it alive while it is open.
void install_controller_system_control_handler(const std::shared_ptr<RTCDataChannel>& channel,
                                               std::shared_ptr<ConnectionManager> manager,
                                               std::function<void()> on_session_disconnect);

// Installs the open and message handlers of the host-made "system-control" channel: on open it
// sends `monitor_list` (unless null), logs, then sends {"os":<os::platform_name()>,"type":"host_info"}; a
// "switch_monitor" whose "index" is a non-negative JSON integer is published on `monitor_index`
// (saturated to u32). Everything else is ignored.
void install_host_made_system_control_handlers(const std::shared_ptr<RTCDataChannel>& channel,
                                          nlohmann::json monitor_list,
                                          std::shared_ptr<MonitorIndexSender> monitor_index);

}  // namespace zvr
