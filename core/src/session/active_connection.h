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

// Takes `pc` (null: whichever is active) out of the active slot and drops what the engine holds
// for its controller: the media flag, the controller's id and the file-transfer state. With a
// `pc` that is not the active one nothing changes and null is returned, so that a stale session
// cannot touch the one that replaced it; with null the engine's fields are cleared even when the
// slot was empty. The caller closes what it gets back.
std::shared_ptr<RTCPeerConnection> leave_active_slot(CoreEngine& engine,
                                                     const std::shared_ptr<RTCPeerConnection>& pc = nullptr);

// Drops the media flag when no connection holds the slot: a failed answer must not leave it set
// for the next session, nor clear it under a live one.
void clear_media_flag_if_idle(CoreEngine& engine);

}  // namespace session
}  // namespace zvr
