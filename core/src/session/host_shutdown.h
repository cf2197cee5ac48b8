// Quitting while a host session may be running.
#pragma once

#include <chrono>
#include <memory>

namespace zvr {

class CoreEngine;

// Ends the active session (closing its connection stops its capture and audio loops), stops the
// signaling client and waits until every session task has ended, all within `bound`. Call it from
// a thread that is not a runtime worker, before the runtime stops. False when `bound` passed first.
bool shutdown_host(const std::shared_ptr<CoreEngine>& engine, std::chrono::milliseconds bound);

}  // namespace zvr
