/*
 * Guards the engine's single active peer connection with its mutex. make installs a connection and
 * hands back the one it displaced; take removes it, optionally only when it matches; is compares
 * by pointer identity. leave_active_slot builds on take and also resets the media flag, remote id
 * and file-transfer fields. clear_media_flag_if_idle tests the slot and clears the flag under one
 * lock, so a connection installed meanwhile keeps its flag.
 */
#include "session/active_connection.h"

#include <utility>

#include "engine.h"
#include "session/host_session.h"

namespace zvr::session {

std::shared_ptr<RTCPeerConnection> make_active_connection(CoreEngine& engine, std::shared_ptr<RTCPeerConnection> pc) {
  std::shared_ptr<RTCPeerConnection> previous;
  {
    std::lock_guard g(engine.active_peer_connection.mutex);
    previous = std::exchange(engine.active_peer_connection.value, pc);
  }
  // Installing the same pc again returns null, so the caller does not close the live connection.
  if (previous == pc) return nullptr;
  return previous;
}

std::shared_ptr<RTCPeerConnection> take_active_connection(CoreEngine& engine,
                                                          const std::shared_ptr<RTCPeerConnection>& only) {
  std::lock_guard g(engine.active_peer_connection.mutex);
  auto& slot = engine.active_peer_connection.value;
  // An empty slot, or an `only` that is no longer active, yields null and leaves the slot as it
  // was.
  if (!slot || (only && slot != only)) return nullptr;
  return std::exchange(slot, nullptr);
}

bool is_active_connection(CoreEngine& engine, const std::shared_ptr<RTCPeerConnection>& pc) {
  std::lock_guard g(engine.active_peer_connection.mutex);
  return engine.active_peer_connection.value && engine.active_peer_connection.value == pc;
}

std::shared_ptr<RTCPeerConnection> leave_active_slot(CoreEngine& engine,
                                                     const std::shared_ptr<RTCPeerConnection>& pc) {
  auto taken = take_active_connection(engine, pc);
  // A given pc that was not active stops here; with a null pc the fields are reset even if nothing
  // was taken.
  if (!taken && pc) return nullptr;
  engine.webrtc_active->store(false, std::memory_order_release);
  engine.remote_id->set("");
  clear_file_transfer_fields(engine);
  return taken;
}

void clear_media_flag_if_idle(CoreEngine& engine) {
  std::lock_guard g(engine.active_peer_connection.mutex);
  if (!engine.active_peer_connection.value) engine.webrtc_active->store(false, std::memory_order_release);
}

}  // namespace zvr::session
