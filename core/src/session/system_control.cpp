/*
 * Builds the monitor_list message and wires the two "system-control" channels to the rest of the
 * host. The controller-made channel's messages go to the ConnectionManager, to a pong sent back on
 * the same channel, or to the session's disconnect callback. The host-made channel sends its
 * greeting once when it opens and turns switch_monitor requests into values on the monitor-index
 * watch channel, which the capture loop reads. Both handlers hold the channel only weakly and do
 * nothing once it is gone.
 */
#include "session/system_control.h"

#include <atomic>
#include <iostream>
#include <limits>

#include "connection/connection_manager.h"
#include "os/lock_probe.h"
#include "util/json.h"

namespace zvr {

namespace {

// The newline is appended before the write, so each line goes out in one insertion and is flushed
// at once.
void out_line(const std::string& line) { std::cout << line + "\n" << std::flush; }
void err_line(const std::string& line) { std::cerr << line + "\n" << std::flush; }

}  // namespace

nlohmann::json monitor_list_json(const std::vector<os::MonitorInfo>& monitors) {
  if (monitors.empty()) return nullptr;
  const os::MonitorInfo* primary = nullptr;
  for (const os::MonitorInfo& m : monitors) {
    if (m.is_primary) {
      primary = &m;
      break;
    }
  }
  nlohmann::json entries = nlohmann::json::array();
  for (size_t i = 0; i < monitors.size(); ++i) {
    const os::MonitorInfo& m = monitors[i];
    // Example: A at (0,0) 1920x1080 unflagged and B at (1920,0) 2560x1440 flagged gives A false
    // and B true. Any later monitor with B's exact geometry would also be marked primary.
    bool is_primary = primary ? (m.x == primary->x && m.y == primary->y && m.width == primary->width &&
                                 m.height == primary->height)
                              : i == 0;
    entries.push_back({{"height", m.height},
                       {"id", i},
                       {"is_primary", is_primary},
                       {"name", m.name.empty() ? "Display " + std::to_string(i + 1) : m.name},
                       {"scale_factor", m.scale_factor},
                       {"width", m.width},
                       {"x", m.x},
                       {"y", m.y}});
  }
  // "current" is always 0, the index every session starts with.
  return {{"current", 0}, {"monitors", std::move(entries)}, {"type", "monitor_list"}};
}

void install_controller_system_control_handler(const std::shared_ptr<RTCDataChannel>& channel,
                                               std::shared_ptr<ConnectionManager> manager,
                                               std::function<void()> on_session_disconnect) {
  std::weak_ptr<RTCDataChannel> weak = channel;
  channel->on_message([weak, manager = std::move(manager),
                       on_disconnect = std::move(on_session_disconnect)](RTCDataChannel::Message raw) {
    auto msg = decode_control_message(raw);
    if (!msg) return;
    if (msg->type == "file_transfer_priority") {
      auto it = msg->body.find("active");
      // A missing "active", or a non-boolean such as 1 or "true", turns priority mode off.
      bool active = it != msg->body.end() && it->is_boolean() && it->get<bool>();
      manager->set_transfer_priority(active);
      out_line(std::string("[file-transfer] Transfer priority mode ") + (active ? "enabled" : "disabled"));
    } else if (msg->type == "input_ping") {
      // If the channel is already gone, the ping gets no answer.
      auto channel = weak.lock();
      if (!channel) return;
      auto sent = channel->send_text(input_pong_text(*msg));
      if (!sent) err_line("[input-health] Failed to send input pong: " + sent.error().message());
    } else if (msg->type == "session_disconnect") {
      if (on_disconnect) on_disconnect();
    }
  });
}

void install_host_made_system_control_handlers(const std::shared_ptr<RTCDataChannel>& channel,
                                          nlohmann::json monitor_list,
                                          std::shared_ptr<MonitorIndexSender> monitor_index) {
  std::weak_ptr<RTCDataChannel> weak = channel;
  // The flag is shared by every copy of the open callback. If the open event fires again, the list
  // and host_info are not sent twice.
  auto opened = std::make_shared<std::atomic<bool>>(false);
  channel->on_open([weak, opened, monitor_list = std::move(monitor_list)] {
    auto channel = weak.lock();
    if (!channel || opened->exchange(true)) return;
    // Send failures are ignored here: the greeting is not retried.
    if (!monitor_list.is_null()) (void)channel->send_text(json::write_sorted(monitor_list));
    out_line("[SystemControl] DataChannel opened");
    (void)channel->send_text(json::write_sorted({{"os", std::string(os::platform_name())}, {"type", "host_info"}}));
  });
  channel->on_message([monitor_index = std::move(monitor_index)](RTCDataChannel::Message raw) {
    auto msg = decode_control_message(raw);
    if (!msg || msg->type != "switch_monitor") return;
    auto it = msg->body.find("index");
    if (it == msg->body.end()) return;
    uint64_t index = 0;
    // Unsigned values are checked first, so large positive values are not read as signed.
    // Examples: 5 becomes 5, while -1, 1.5 and "2" are ignored. 2^40 saturates to 4294967295.
    if (it->is_number_unsigned()) {
      index = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      index = static_cast<uint64_t>(it->get<int64_t>());
    } else {
      return;
    }
    uint32_t clamped = index > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                     : static_cast<uint32_t>(index);
    monitor_index->send(clamped);
  });
}

}  // namespace zvr
