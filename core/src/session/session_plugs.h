// Where the parts that other areas build plug into a host session: the media producers, the
// monitor list, input packets, and the handlers of the system-control, clipboard and
// file-transfer channels. Each has one function here; the session calls nothing else of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connection/quality.h"
#include "core_error.h"
#include "media/sample_track.h"
#include "util/channels.h"
#include "webrtc/data_channel.h"
#include "webrtc/ice_uri.h"

namespace zvr {

class CoreEngine;
class RTCPeerConnection;

namespace session {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The video and audio producers of one session (VideoStreamer, AudioStreamer).
class SessionMedia {
 public:
  virtual ~SessionMedia() = default;
  // Errors carry the streamer's own text, which the answer hands to the page unchanged.
  virtual Result<void> create_video(std::shared_ptr<SampleTrack> screen, std::shared_ptr<SampleTrack> foveated) = 0;
  virtual Result<void> create_audio(std::shared_ptr<SampleTrack> audio) = 0;
  // Runs until the session ends (or fails at once).
  virtual boost::asio::awaitable<Result<void>> start_audio(Flag webrtc_active, Flag session_running) = 0;
  // Starts the capture loop and returns at once. Dropping `status` ends the status relay.
  virtual void start_capture_loop(Flag session_running, Flag webrtc_active, util::WatchReceiver<QualityConfig> quality,
                                  util::WatchReceiver<uint32_t> monitor_index, util::QueueSender<std::string> status) = 0;
};
// No factory: the session runs with negotiated but silent tracks.
using SessionMediaFactory = std::function<std::unique_ptr<SessionMedia>()>;
void set_session_media_factory(SessionMediaFactory factory);
std::unique_ptr<SessionMedia> make_session_media();

// The `monitor_list` message sent on the host-made system-control channel; nullopt: no monitor.
void set_monitor_list_provider(std::function<std::optional<nlohmann::json>()> provider);
std::optional<nlohmann::json> build_monitor_list_message();

// Decode, replay check against `seq`, simulate: one message of "input-control"/"input-unreliable".
using InputPacketFn =
    std::function<void(std::string_view label, std::span<const uint8_t> bytes, std::atomic<uint32_t>& seq)>;
void set_input_packet_fn(InputPacketFn fn);
void handle_input_packet(std::string_view label, std::span<const uint8_t> bytes, std::atomic<uint32_t>& seq);
// Releases every key and button the host pressed (a ResetState event).
void set_release_all_input_fn(std::function<void()> fn);
void release_all_input();

// Channel handlers installed by the data-channel dispatch and by the session answer.
void install_system_control_handler(std::shared_ptr<CoreEngine> engine, std::shared_ptr<RTCDataChannel> channel,
                                    std::shared_ptr<RTCPeerConnection> pc, Flag session_running);
void install_host_system_control_handlers(std::shared_ptr<RTCDataChannel> channel,
                                          std::optional<nlohmann::json> monitor_list,
                                          std::shared_ptr<util::WatchSender<uint32_t>> monitor_index);
void install_clipboard_handlers(std::shared_ptr<RTCDataChannel> channel, Flag session_running,
                                boost::asio::any_io_executor executor);
enum class FileChannelKind { Control, Single, DataLane };
void install_file_transfer_handlers(FileChannelKind kind, std::shared_ptr<CoreEngine> engine,
                                    std::shared_ptr<RTCDataChannel> channel);

// The page's "turnServers" (absent or null: none) read strictly and resolved into the ICE
// server entries of a connection. A reading error's text rejects the command.
Result<std::vector<webrtc::IceServer>> resolve_page_ice_servers(const std::optional<nlohmann::json>& turn_servers);

// The link monitor of a session (ConnectionManager::spawn_monitor_task) and its quality receiver.
void spawn_link_monitor(std::shared_ptr<CoreEngine> engine, std::shared_ptr<RTCPeerConnection> pc);
util::WatchReceiver<QualityConfig> subscribe_quality(CoreEngine& engine);
// Current settings and metrics, for the status command.
boost::asio::awaitable<std::pair<QualityConfig, NetworkMetrics>> current_quality_and_metrics(CoreEngine& engine);
boost::asio::awaitable<void> update_metrics(CoreEngine& engine, NetworkMetrics metrics);
boost::asio::awaitable<void> set_transfer_priority(CoreEngine& engine, bool active);

}  // namespace session
}  // namespace zvr
