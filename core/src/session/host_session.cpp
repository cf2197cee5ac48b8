/*
 * Answers a controller's offer as host: a new peer connection gets its screen track, a foveated
 * track when the offer has room for one, and audio, then its session loops and handlers, and only
 * then is the offer applied and the answer made. The connection takes the active slot once the
 * offer applies, and the connection it displaced is ended. The handlers check that slot, so a
 * replaced connection cannot change the page's state or the media flag. One running flag per
 * session is shared by its loops and state handlers, and dropping it stops the loops that read it.
 * Remote candidates go to the active connection, and a local offer is made on a connection that is
 * closed right after.
 */
#include "session/host_session.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 misreads Asio's coroutine-frame allocator

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/audio_streamer.h"
#include "connection/connection_manager.h"
#include "connection/stream_ids.h"
#include "debug_log.h"
#include "engine.h"
#include "file_transfer/host_channels.h"
#include "input/remote_input.h"
#include "os/memory.h"
#include "os/monitors.h"
#include "page_events.h"
#include "runtime.h"
#include "security/password_guard.h"
#include "session/active_connection.h"
#include "session/clipboard_channel.h"
#include "session/session_end.h"
#include "session/session_events.h"
#include "session/spawn.h"
#include "session/system_control.h"
#include "session/webrtc_session.h"
#include "system/blocking.h"
#include "util/json.h"
#include "video/video_streamer.h"
#include "webrtc/sdp_info.h"

namespace zvr {

namespace asio = boost::asio;
using session::err_line;
using Flag = std::shared_ptr<std::atomic<bool>>;
using session::out_line;

// How long the peer's end of the connection waits for a goodbye it sent just before.
constexpr std::chrono::milliseconds kPeerClosedGrace{250};

namespace session {

namespace {
// The provider is swapped under this mutex and may be read from any thread. An empty provider
// means the monitor list comes from the OS.
std::mutex g_monitor_mutex;
std::function<nlohmann::json()> g_monitor_provider;
}  // namespace

void set_monitor_list_provider(std::function<nlohmann::json()> provider) {
  std::lock_guard g(g_monitor_mutex);
  g_monitor_provider = std::move(provider);
}

static nlohmann::json monitor_list_message() {
  // The provider is copied under the lock and called after the lock is released, so a slow
  // provider never blocks a setter.
  std::function<nlohmann::json()> f;
  {
    std::lock_guard g(g_monitor_mutex);
    f = g_monitor_provider;
  }
  return f ? f() : monitor_list_json(os::list_monitors());
}

Result<std::optional<std::vector<TurnServerConfig>>> read_turn_servers_value(const std::optional<nlohmann::json>& value) {
  // The value is wrapped as the "turnServers" field of an object so the shared field reader parses
  // it. Without a value the field is simply missing. A reader failure becomes a network error that
  // carries the reader's text.
  nlohmann::json args = nlohmann::json::object();
  if (value) args["turnServers"] = *value;
  json::Document doc = json::from_value(std::move(args));
  json::ObjectReader reader(doc);
  auto list = read_turn_servers(doc, reader, "turnServers");
  if (!list) return CoreError::network(reader.error());
  return std::move(*list);
}

nlohmann::ordered_json candidate_page_payload(const IceCandidateInit& c) {
  // The page's form keeps its key order and sets each absent optional to null, usernameFragment
  // included.
  nlohmann::ordered_json j;
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdp_mid ? nlohmann::ordered_json(*c.sdp_mid) : nlohmann::ordered_json();
  j["sdpMLineIndex"] = c.sdp_mline_index ? nlohmann::ordered_json(*c.sdp_mline_index) : nlohmann::ordered_json();
  j["usernameFragment"] =
      c.username_fragment ? nlohmann::ordered_json(*c.username_fragment) : nlohmann::ordered_json();
  return j;
}

std::string candidate_signaling_text(const IceCandidateInit& c) {
  // The signaling form has no usernameFragment and is written with sorted keys.
  nlohmann::json j;
  j["candidate"] = c.candidate;
  j["sdpMLineIndex"] = c.sdp_mline_index ? nlohmann::json(*c.sdp_mline_index) : nlohmann::json();
  j["sdpMid"] = c.sdp_mid ? nlohmann::json(*c.sdp_mid) : nlohmann::json();
  return json::write_sorted(j);
}

void clear_file_transfer_fields(CoreEngine& engine) {
  // Every file-transfer field goes back to null or empty.
  engine.file_channel.set(nullptr);
  engine.file_control_channel.set(nullptr);
  engine.file_data_channels.set({});
  engine.file_transfer_state.set(nullptr);
  engine.file_resume_offsets.set({});
  engine.completed_file_transfers.set({});
  engine.file_receiver_progress.set({});
  engine.native_file_transfers.set({});
  engine.cancelled_file_transfers.set({});
}

asio::awaitable<bool> end_session_on_client_logout(std::shared_ptr<CoreEngine> engine,
                                                   std::shared_ptr<RTCPeerConnection> pc, Flag session_running) {
  // Only a connection that still holds the slot is taken. A stale connection's logout changes
  // nothing, not even its running flag. The flag drops before the close so the loops stop, and
  // true is returned even when the close fails.
  auto taken = leave_active_slot(*engine, pc);
  if (!taken) {
    out_line("[WebRTC] Client logout received for stale session; ignored");
    co_return false;
  }
  session_running->store(false, std::memory_order_release);
  auto r = co_await taken->close();
  if (r) out_line("[WebRTC] Client logout received; active host session closed");
  else err_line("[WebRTC] Failed to close session after client logout: " + r.error().message());
  co_return true;
}

}  // namespace session

namespace {

// handle_remote_offer_as_host::ice_candidate_task
std::function<void(std::optional<IceCandidateInit>)> ice_candidate_handler(std::shared_ptr<CoreEngine> engine,
                                                                             std::weak_ptr<RTCPeerConnection> weak) {
  // The connection is held weakly, so a pending candidate callback does not keep it alive. The
  // engine is held strongly.
  return [engine, weak](std::optional<IceCandidateInit> c) {
    if (!c) return;  // the end of gathering sends nothing
    auto pc = weak.lock();
    // A replaced connection's candidates must not reach the new controller.
    if (!pc || !session::is_active_connection(*engine, pc)) return;
    std::string text = session::candidate_signaling_text(*c);
    auto payload = session::candidate_page_payload(*c);
    session::spawn_fn(
        engine->executor(),
        [engine, text = std::move(text), payload = std::move(payload)]() -> asio::awaitable<void> {
          // The remote id and the sender are read when the task runs. Without either, or when the
          // send fails, the candidate reaches the page as a "native-ice-candidate" event instead.
          std::string rid = engine->remote_id->get();
          auto sender = engine->signaling_sender.get();
          if (!rid.empty() && sender) {
            nlohmann::json msg;
            msg["candidate"] = text;
            msg["target"] = rid;
            msg["type"] = "ice";
            if (co_await sender->send(json::write_sorted(msg))) {
              out_line("Native 信令已發送本機 ICE Candidate 至 " + rid);
              co_return;
            }
          }
          emit_page_event_json("native-ice-candidate", payload.dump());
        },
        "ice_candidate_task");
  };
}

// handle_remote_offer_as_host::peer_state_handler
std::function<void(PeerConnectionState)> peer_state_handler(std::shared_ptr<CoreEngine> engine,
                                                            std::shared_ptr<RTCPeerConnection> pc, Flag running,
                                                            std::string remote) {
  return [engine, pc, running, remote](PeerConnectionState s) {
    // The controller's verification ends with its own session, not with one its new call replaced;
    // the guard learns it before the page does.
    // A replaced connection that closes after its successor connected is not the page's session.
    auto active = engine->active_peer_connection.get();
    // With the slot empty the state still counts as current, so the guard and the page hear it. A
    // connection whose slot another connection holds does not count.
    const bool current = !active || active == pc;
    if ((s == PeerConnectionState::Failed || s == PeerConnectionState::Closed) && !remote.empty() && current) {
      engine->password_guard->end_session(remote);
    }
    if (current) emit_page_event("native-webrtc-state", page_state_name(s));
    std::string name = state_name(s);
    switch (s) {
      case PeerConnectionState::Failed:
      case PeerConnectionState::Closed: {
        // Both terminal states stop this session's loops. Only Failed also closes the connection,
        // in a task that holds a session task token.
        running->store(false, std::memory_order_release);
        if (s == PeerConnectionState::Failed) {
          session::spawn_fn(
              engine->executor(),
              [pc, token = engine->session_tasks.hold()]() -> asio::awaitable<void> { (void)co_await pc->close(); },
              "close_failed_connection");
        }
        // The media flag drops only for the connection in the slot, so an old session that closes
        // late leaves a live one streaming.
        if (session::is_active_connection(*engine, pc)) {
          engine->webrtc_active->store(false, std::memory_order_release);
          out_line("WebRTC 狀態變更: " + name + ", 是否活躍: false（當前 session）");
        } else {
          out_line("WebRTC 狀態變更: " + name + "（舊/非當前 session，忽略不影響活躍旗標）");
        }
        break;
      }
      // Disconnected may recover, so neither the running flag nor the media flag changes.
      case PeerConnectionState::Disconnected:
        out_line("WebRTC 狀態變更: " + name + "，視為暫時抖動，保持影像擷取活躍");
        break;
      case PeerConnectionState::Connected:
        engine->webrtc_active->store(true, std::memory_order_release);
        out_line("WebRTC 狀態變更: " + name + ", 是否活躍: true");
        break;
      default:
        out_line("WebRTC 狀態變更: " + name + "，等待 ICE/DTLS 穩定，不改變影像擷取狀態");
        break;
    }
  };
}

// handle_remote_offer_as_host::ice_state_handler
std::function<void(IceConnectionState)> ice_state_handler(std::shared_ptr<CoreEngine> engine,
                                                          std::shared_ptr<RTCPeerConnection> pc, Flag running) {
  return [engine, pc, running](IceConnectionState s) {
    std::string name = state_name(s);
    // Unlike the peer-state handler, this one ignores a connection outside the slot entirely, its
    // running flag included.
    if (!session::is_active_connection(*engine, pc)) {
      out_line("ICE 狀態變更: " + name + "（舊/非當前 session，忽略）");
      return;
    }
    switch (s) {
      case IceConnectionState::Connected:
      case IceConnectionState::Completed:
        engine->webrtc_active->store(true, std::memory_order_release);
        out_line("ICE 狀態變更: " + name + ", 是否活躍: true");
        break;
      case IceConnectionState::Failed:
      case IceConnectionState::Closed:
        // ICE failure or close stops the loops and drops the media flag, as the peer-state
        // terminal states do for the active connection.
        running->store(false, std::memory_order_release);
        engine->webrtc_active->store(false, std::memory_order_release);
        out_line("ICE 狀態變更: " + name + ", 是否活躍: false");
        break;
      case IceConnectionState::Disconnected:
        out_line("ICE 狀態變更: " + name + "，視為暫時抖動，保持影像擷取活躍");
        break;
      default: break;
    }
  };
}

// On the blocking pool: it may take some milliseconds with a large heap.
asio::awaitable<void> release_free_memory() {
  // This call blocks. The status relay runs it on the blocking executor once the capture loop has
  // ended.
  os::release_free_memory();
  co_return;
}

std::span<const uint8_t> bytes_of(const RTCDataChannel::Message& m) {
  // Text is viewed in place as bytes, so the span lives only as long as the message.
  if (m.is_binary) return m.data;
  return {reinterpret_cast<const uint8_t*>(m.text.data()), m.text.size()};
}

// handle_remote_offer_as_host::input_message_handler: decode, replay check against the label's
// number, enqueue for the input thread; the channel's close releases what it still holds pressed.
void install_input_handlers(const std::shared_ptr<RTCDataChannel>& ch, const std::string& label,
                            input::InputSequence seq) {
  // One handler per channel is shared by both callbacks, so the close sees the keys that the
  // channel's messages pressed.
  auto handler = std::make_shared<input::InputChannelHandler>(label, input::InputChannelOrigin::Controller,
                                                              std::move(seq));
  ch->on_message([handler](RTCDataChannel::Message m) { handler->on_message(bytes_of(m)); });
  ch->on_close([handler] { handler->on_close(); });
}

// handle_remote_offer_as_host::data_channel_handler
std::function<void(std::shared_ptr<RTCDataChannel>)> data_channel_handler(
    std::shared_ptr<CoreEngine> engine, std::shared_ptr<RTCPeerConnection> pc, Flag running,
    input::InputSequence seq_control, input::InputSequence seq_unreliable) {
  std::weak_ptr<RTCPeerConnection> weak_pc = pc;
  // The logout callback holds the connection weakly, so the channel's handler does not keep a
  // closed connection alive.
  return [engine, weak_pc, running, seq_control, seq_unreliable](std::shared_ptr<RTCDataChannel> ch) {
    const std::string label = ch->label();
    out_line("Native 接收到 DataChannel: " + label);
    // File-transfer labels are tried first. The installer returns true when it took the channel.
    if (file_transfer::install_file_channel_by_label(engine, ch)) {
      // "file-transfer", "file-transfer-control" and the "file-transfer-data-*" lanes.
    } else if (label == "clipboard") {
      // The clipboard poll shares the session's running flag, so it stops with the session.
      install_clipboard_channel_handlers(ch, running, engine->executor());
    } else if (label == "input-control") {
      out_line("[input-control] 已綁定 on_message，等待接收點擊事件...");
      install_input_handlers(ch, label, seq_control);
    } else if (label == "system-control") {
      // A client logout ends the session in a task on the executor that holds a session task
      // token. Once the connection is gone, the logout is ignored.
      install_controller_system_control_handler(ch, engine->connection_manager, [engine, weak_pc, running] {
        auto pc = weak_pc.lock();
        if (!pc) return;
        session::spawn_fn(
            engine->executor(),
            [engine, pc, running, token = engine->session_tasks.hold()]() -> asio::awaitable<void> {
              co_await session::end_session_on_client_logout(engine, pc, running);
            },
            "session_disconnect");
      });
    } else if (label == "input-unreliable") {
      install_input_handlers(ch, label, seq_unreliable);
    } else {
      // Any other label is only logged, with each message's byte size.
      ch->on_message([label](RTCDataChannel::Message m) {
        out_line("收到 DataChannel (" + label + ") 訊息: " + std::to_string(bytes_of(m).size()) + " bytes");
      });
    }
  };
}

}  // namespace

namespace {

// What the answer builds before the offer is applied.
struct SessionMedia {
  // Both streamers are set together, and only when add_media succeeds.
  std::shared_ptr<video::VideoStreamer> video;
  std::shared_ptr<audio::AudioStreamer> audio;
};

// The tracks and the streamers that feed them. The error is the page's text;
// nothing runs yet, so nothing has to stop.
std::optional<std::string> add_media(RTCPeerConnection& pc, const std::string& offer_sdp, SessionMedia& out) {
  log_to_file("SHELL", "Adding video track");
  // A failure here refuses the offer: the page gets the error text and the caller closes the
  // connection.
  auto screen = WebRtcSession::add_video_track(pc, "screen");
  if (!screen) return CoreError::network("無法加入視訊軌道: " + screen.error().message()).display();

  // Only an offer with a second video m-line can carry the foveated track.
  log_to_file("SHELL", "Adding foveated video track");
  std::shared_ptr<SampleTrack> foveated;
  // A foveated track that cannot be added is not an error, and the session streams the screen
  // track alone.
  if (webrtc::count_video_mlines(offer_sdp) >= 2) {
    if (auto f = WebRtcSession::add_video_track(pc, "foveated")) foveated = std::move(f).value();
  }

  log_to_file("SHELL", "Creating VideoStreamer");
  auto video = video::VideoStreamer::create(*screen, foveated);
  if (!video) return video.error().message();
  log_to_file("SHELL", "VideoStreamer created");

  log_to_file("SHELL", "Adding audio track");
  auto audio_track = WebRtcSession::add_audio_track(pc);
  if (!audio_track) return audio_track.error().display();

  log_to_file("SHELL", "Creating AudioStreamer");
  auto audio = audio::AudioStreamer::create(*audio_track);
  if (!audio) return audio.error().message();
  log_to_file("SHELL", "AudioStreamer created");
  // The out parameter is written only on success, so a refusal leaves it as the caller made it.
  out = SessionMedia{std::move(video).value(), std::move(audio).value()};
  return std::nullopt;
}

void start_audio(const std::shared_ptr<CoreEngine>& engine, std::shared_ptr<audio::AudioStreamer> streamer,
                 Flag running) {
  // The start is awaited on the executor. The streamer gets the blocking executor, the media flag
  // and the running flag, and the token ties the task to the session's tasks.
  session::spawn_fn(
      engine->executor(),
      [streamer = std::move(streamer), blocking = engine->blocking_executor(), active = engine->webrtc_active,
       running = std::move(running), token = engine->session_tasks.hold()]() -> asio::awaitable<void> {
        auto r = co_await streamer->start(blocking, active, running);
        if (!r) err_line("[Audio] Failed to start audio streamer: " + r.error().message());
      },
      "audio_start_task");
}

// The capture loop's status lines reach the page; the relay ends when the capture thread
// drops its sender, so its token stands for the capture loop too.
util::QueueSender<std::string> start_video_status_relay(const std::shared_ptr<CoreEngine>& engine) {
  auto [status_tx, status_rx] = util::make_unbounded_queue<std::string>();
  // The sender goes to the capture loop. The relay's recv returns empty once that sender is
  // dropped, which ends the relay's loop.
  spawn_task(
      engine->executor(),
      [](util::QueueReceiver<std::string> rx, asio::any_io_executor blocking, TaskGroup::Token) -> asio::awaitable<void> {
        while (auto line = co_await rx.recv()) emit_page_event("native-video-status", *line);
        // The session's media has ended: the allocator gives what it freed back to the system,
        // or a long-running host keeps the high-water mark of every session it served.
        co_await system::on_executor_uncancelled(blocking, release_free_memory());
      }(std::move(status_rx), engine->blocking_executor(), engine->session_tasks.hold()),
      "video_status_task");
  return std::move(status_tx);
}

// The link monitor reads the connection's statistics until it closes.
void start_link_monitor(const std::shared_ptr<CoreEngine>& engine, const std::shared_ptr<RTCPeerConnection>& pc) {
  // The monitor holds the connection weakly. Once the connection is gone, stats come back empty
  // and the stop check reports true, as it also does when the connection is Closed.
  std::weak_ptr<RTCPeerConnection> weak = pc;
  ConnectionManager::spawn_monitor_task(
      engine->connection_manager, engine->executor(),
      [weak]() -> asio::awaitable<std::vector<RemoteInboundRtpStats>> {
        auto conn = weak.lock();
        if (!conn) co_return std::vector<RemoteInboundRtpStats>{};
        auto report = co_await conn->get_stats();
        if (!report) co_return std::vector<RemoteInboundRtpStats>{};
        co_return remote_inbound_rtp_entries(*report);
      },
      [weak] {
        auto conn = weak.lock();
        return !conn || conn->connection_state() == PeerConnectionState::Closed;
      },
      kVideoSsrc);
}

// What runs for the session: audio, the status relay, the system-control channel, the link
// monitor and the capture loop.
void start_session_loops(const std::shared_ptr<CoreEngine>& engine, const std::shared_ptr<RTCPeerConnection>& pc,
                         const SessionMedia& media, Flag running) {
  start_audio(engine, media.audio, running);
  auto status_tx = start_video_status_relay(engine);

  // The capture loop follows the connection manager's quality updates and the selected monitor
  // through this watch, which starts at monitor 0.
  auto quality_rx = engine->connection_manager->subscribe();
  auto [monitor_tx, monitor_rx] = util::make_watch<uint32_t>(0);
  auto monitor_sender = std::make_shared<util::WatchSender<uint32_t>>(std::move(monitor_tx));
  // The monitor list is read once, when the session starts.
  nlohmann::json monitor_list = session::monitor_list_message();

  auto sc = WebRtcSession::setup_system_control_channel(*pc, std::move(monitor_list), monitor_sender);
  if (!sc) {
    err_line("[SystemControl] Failed to setup system control channel: " + sc.error().display());
    monitor_sender.reset();  // the selected monitor stays 0 for this session
  }

  start_link_monitor(engine, pc);

  log_to_file("SHELL", "Starting video capture loop");
  // The running flag is moved here, so this must stay its last use in this function.
  video::CaptureLoopInputs inputs{std::move(running), engine->webrtc_active, std::move(quality_rx),
                                  std::move(monitor_rx), std::move(status_tx)};
  video::VideoStreamer::start_capture_loop(media.video, engine->executor(), engine->blocking_executor(),
                                           std::move(inputs));
  log_to_file("SHELL", "Video capture loop started");
}

// The connection's handlers, and the controller ending the connection from its side (its page closed): the
// session ends at once instead of when the ICE checks fail.
void install_session_handlers(const std::shared_ptr<CoreEngine>& engine, const std::shared_ptr<RTCPeerConnection>& pc,
                              Flag running, const std::string& remote) {
  // These handlers go on after the loops have started but before the offer is applied.
  pc->on_ice_candidate(ice_candidate_handler(engine, pc));
  pc->on_connection_state_change(peer_state_handler(engine, pc, running, remote));
  pc->on_ice_connection_state_change(ice_state_handler(engine, pc, running));
  // Each input label gets its own sequence, made fresh for this connection.
  pc->on_data_channel(data_channel_handler(engine, pc, running, input::make_input_sequence(),
                                           input::make_input_sequence()));
  std::weak_ptr<RTCPeerConnection> weak = pc;
  // When the peer closes, running drops at once, while leaving the slot and closing wait out the
  // grace period below.
  pc->on_peer_closed([engine, weak, running] {
    auto conn = weak.lock();
    if (!conn) return;
    running->store(false, std::memory_order_release);
    session::spawn_fn(
        engine->executor(),
        [engine, conn, token = engine->session_tasks.hold()]() -> asio::awaitable<void> {
          // A page that leaves says so first ("session_disconnect") and closes its connection
          // right after: the abort may be seen before that message is handled. The message, if
          // any, is given a moment to end the session in its own words.
          asio::steady_timer grace(co_await asio::this_coro::executor, kPeerClosedGrace);
          co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
          // This is false when the goodbye message has already ended the session. The success line
          // is then skipped, though the close still runs.
          bool active = static_cast<bool>(session::leave_active_slot(*engine, conn));
          auto r = co_await conn->close();
          if (!r) err_line("[WebRTC] Failed to close the connection the controller ended: " + r.error().message());
          else if (active) out_line("[WebRTC] The controller closed the connection; session ended");
        },
        "close_ended_connection");
  });
}

void remove_session_handlers(RTCPeerConnection& pc) {
  // Clears each handler that install_session_handlers set. Data channels that already exist keep
  // their own handlers.
  pc.on_ice_candidate(nullptr);
  pc.on_connection_state_change(nullptr);
  pc.on_ice_connection_state_change(nullptr);
  pc.on_data_channel(nullptr);
  pc.on_peer_closed(nullptr);
}

// The new connection takes the slot; the one it replaces is told why and closed.
void replace_active_connection(const std::shared_ptr<CoreEngine>& engine, const std::shared_ptr<RTCPeerConnection>& pc) {
  // make_active_connection returns the connection that held the slot, if there was one.
  auto previous = session::make_active_connection(*engine, pc);
  if (!previous) return;
  session::spawn_fn(
      engine->executor(),
      [previous, token = engine->session_tasks.hold()]() -> asio::awaitable<void> {
        auto r = co_await session::end_session(previous, session::SessionEndReason::Replaced);
        if (r) out_line("[WebRTC] 已關閉上一條殘留 session，確保單一 active 連線");
        else err_line("[WebRTC] 關閉舊 session 失敗（可忽略）: " + r.error().message());
      },
      "close_previous_session");
}

// The offer applied, the answer made and applied. The error is the page's text.
asio::awaitable<Result<std::string>> negotiate_answer(std::shared_ptr<CoreEngine> engine,
                                                      std::shared_ptr<RTCPeerConnection> pc, std::string offer_sdp) {
  // The offer is parsed first, so malformed SDP is refused before the connection sees it.
  auto parsed = webrtc::parse_sdp(offer_sdp);
  if (!parsed) co_return parsed.error();
  // (Named values only inside co_await expressions: g++ 12 destroys brace-initialised
  // temporaries there twice.)
  SessionDescription offer{SessionDescription::Type::Offer, std::move(offer_sdp)};
  auto applied = co_await pc->set_remote_description(std::move(offer));
  if (!applied) co_return applied.error();
  // The slot is taken only after the offer applies, so an offer the connection rejects never
  // displaces the current session.
  replace_active_connection(engine, pc);
  auto answer = co_await pc->create_answer();
  if (!answer) co_return answer.error();
  // A copy is applied, so answer->sdp is still there to return.
  SessionDescription local = *answer;
  auto set_local = co_await pc->set_local_description(std::move(local));
  if (!set_local) co_return set_local.error();
  co_return std::move(answer->sdp);
}

// A session that fails once its loops run is torn down completely: its loops stop, its connection
// leaves the active slot and closes, and the media flag drops unless another session is live.
asio::awaitable<void> tear_down_failed_session(std::shared_ptr<CoreEngine> engine,
                                               std::shared_ptr<RTCPeerConnection> pc, Flag running) {
  // The page never heard of this connection: its closing is not reported.
  remove_session_handlers(*pc);
  // The loops are already running, so the flag drops before the slot is left and the connection is
  // closed.
  running->store(false, std::memory_order_release);
  (void)session::leave_active_slot(*engine, pc);
  session::clear_media_flag_if_idle(*engine);
  (void)co_await pc->close();
}

}  // namespace

asio::awaitable<CommandOutcome> handle_remote_offer_as_host(std::shared_ptr<CoreEngine> engine, std::string offer_sdp,
                                                            std::optional<std::vector<TurnServerConfig>> turn_servers,
                                                            std::optional<std::string> remote_id) {
  // The remote id is recorded before the connection exists and stays set even if creation fails.
  if (remote_id) engine->remote_id->set(*remote_id);

  std::vector<IceServer> servers = resolve_ice_servers(std::move(turn_servers));
  auto created = co_await WebRtcSession::create_session(*engine, std::move(servers));
  if (!created) {
    // Each failure before the loops start clears the media flag, unless another session is live.
    session::clear_media_flag_if_idle(*engine);
    co_return CommandOutcome::failure(created.error().display());
  }
  auto pc = std::move(created).value();

  SessionMedia media;
  if (auto refused = add_media(*pc, offer_sdp, media)) {
    // Nothing runs yet: the connection is dropped.
    (void)co_await pc->close();
    session::clear_media_flag_if_idle(*engine);
    co_return CommandOutcome::failure(std::move(*refused));
  }

  auto running = std::make_shared<std::atomic<bool>>(true);
  // Loops and handlers start before negotiation, so any failure from here on goes through
  // tear_down_failed_session rather than a plain close.
  start_session_loops(engine, pc, media, running);
  // An absent remote id is passed as empty, and the peer-state handler then ends no verification
  // in the guard.
  install_session_handlers(engine, pc, running, remote_id.value_or(""));

  auto answer = co_await negotiate_answer(engine, pc, std::move(offer_sdp));
  if (!answer) {
    co_await tear_down_failed_session(engine, pc, running);
    co_return CommandOutcome::failure(answer.error().message());
  }
  co_return CommandOutcome::success(std::move(*answer));
}

asio::awaitable<CommandOutcome> add_ice_candidate_to_native(std::shared_ptr<CoreEngine> engine,
                                                            std::string candidate_str) {
  // An empty or "null" candidate is accepted without touching any connection.
  if (candidate_str.empty() || candidate_str == "null") co_return CommandOutcome::success(nullptr);
  // Candidates always go to whichever connection holds the slot at this moment.
  auto pc = engine->active_peer_connection.get();
  if (!pc) co_return CommandOutcome::failure("PeerConnection 尚未建立");

  std::string parse_error;
  auto doc = json::parse(candidate_str, &parse_error, json::kMaxMessageValues);
  if (!doc) co_return CommandOutcome::failure("JSON 解析失敗: " + parse_error);
  json::ObjectReader r(*doc);
  if (!r.is_object()) {
    co_return CommandOutcome::failure("JSON 解析失敗: invalid type: " + json::describe_unexpected(doc->value) +
                                      ", expected struct RTCIceCandidateInit");
  }
  IceCandidateInit c;
  auto cand = r.text("candidate");
  auto mid = r.optional_text("sdpMid");
  auto index = r.optional_u32("sdpMLineIndex");
  auto ufrag = r.optional_text("usernameFragment");
  // The index is read as u32 and narrowed by hand: 65535 passes, while 70000 fails with a u16
  // message. An absent or null index skips the check.
  if (index && *index && **index > 0xFFFF) r.fail("sdpMLineIndex", "invalid value: integer `" + std::to_string(**index) + "`, expected u16");
  // Errors from every field, this range check included, are reported together here before any
  // value is used.
  if (!r.ok()) co_return CommandOutcome::failure("JSON 解析失敗: " + r.error());
  c.candidate = *cand;
  c.sdp_mid = *mid;
  // A missing index leaves sdp_mline_index unset.
  if (*index) c.sdp_mline_index = static_cast<uint16_t>(**index);
  c.username_fragment = *ufrag;

  auto added = co_await pc->add_ice_candidate(std::move(c));
  if (!added) co_return CommandOutcome::failure(added.error().message());
  out_line("已成功加入遠端 ICE Candidate");
  co_return CommandOutcome::success(nullptr);
}

asio::awaitable<CommandOutcome> generate_local_sdp_offer(std::shared_ptr<CoreEngine> engine,
                                                         std::optional<std::vector<TurnServerConfig>> turn_servers) {
  std::vector<IceServer> servers = resolve_ice_servers(std::move(turn_servers));
  auto created = co_await WebRtcSession::create_session(*engine, std::move(servers));
  if (!created) co_return CommandOutcome::failure(created.error().display());
  // Each return below goes through finish, which closes this connection first, so only the offer's
  // text outlives it.
  auto pc = std::move(created).value();
  // Nothing keeps this connection: it is closed when the offer has been made.
  auto finish = [&](CommandOutcome out) -> asio::awaitable<CommandOutcome> {
    (void)co_await pc->close();
    co_return out;
  };
  if (auto ch = WebRtcSession::setup_input_channel(*pc); !ch) co_return co_await finish(CommandOutcome::failure(ch.error().display()));
  if (auto ch = WebRtcSession::setup_unreliable_input_channel(*pc); !ch) {
    co_return co_await finish(CommandOutcome::failure(ch.error().display()));
  }
  auto offer = co_await pc->create_offer();
  // Offer errors carry an "err_create_offer|" or "err_set_local_description|" prefix ahead of the
  // message, so the caller can tell the two failing steps apart.
  if (!offer) co_return co_await finish(CommandOutcome::failure("err_create_offer|" + offer.error().message()));
  if (auto r = co_await pc->set_local_description(*offer); !r) {
    co_return co_await finish(CommandOutcome::failure("err_set_local_description|" + r.error().message()));
  }
  co_return co_await finish(CommandOutcome::success(offer->sdp));
}

}  // namespace zvr
