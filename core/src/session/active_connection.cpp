#include "session/active_connection.h"

#include <utility>

#include "engine.h"

namespace zvr::session {

std::shared_ptr<RTCPeerConnection> make_active_connection(CoreEngine& engine, std::shared_ptr<RTCPeerConnection> pc) {
  std::shared_ptr<RTCPeerConnection> previous;
  {
    std::lock_guard g(engine.active_peer_connection.mutex);
    previous = std::exchange(engine.active_peer_connection.value, pc);
  }
  if (previous == pc) return nullptr;
  return previous;
}

std::shared_ptr<RTCPeerConnection> take_active_connection(CoreEngine& engine,
                                                          const std::shared_ptr<RTCPeerConnection>& only) {
  std::lock_guard g(engine.active_peer_connection.mutex);
  auto& slot = engine.active_peer_connection.value;
  if (!slot || (only && slot != only)) return nullptr;
  return std::exchange(slot, nullptr);
}

bool is_active_connection(CoreEngine& engine, const std::shared_ptr<RTCPeerConnection>& pc) {
  std::lock_guard g(engine.active_peer_connection.mutex);
  return engine.active_peer_connection.value && engine.active_peer_connection.value == pc;
}

}  // namespace zvr::session
