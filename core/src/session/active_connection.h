// The engine's active peer connection: the one place that puts a connection in the slot, takes it
// out or compares against it. Each call holds the slot's lock only for itself.
#pragma once

#include <memory>

namespace zvr {

class CoreEngine;
class RTCPeerConnection;

namespace session {

// Makes `pc` the active connection; returns the one it replaced (null when there was none or it
// was `pc` already).
std::shared_ptr<RTCPeerConnection> make_active_connection(CoreEngine& engine, std::shared_ptr<RTCPeerConnection> pc);

// Takes the active connection out of the slot and returns it. With `only`, only if that is the
// active connection: a stale session takes nothing and gets null.
std::shared_ptr<RTCPeerConnection> take_active_connection(CoreEngine& engine,
                                                          const std::shared_ptr<RTCPeerConnection>& only = nullptr);

// Whether `pc` is the active connection (by identity).
bool is_active_connection(CoreEngine& engine, const std::shared_ptr<RTCPeerConnection>& pc);

}  // namespace session
}  // namespace zvr
