/*
 * Constructs the CoreEngine: every shared field is allocated up front, the event bus is sized by
 * kEventBusCapacity, and the engine is reachable only through create.
 */
#include "engine.h"

#include "connection/connection_manager.h"
#include "os/memory.h"
#include "security/password_guard.h"

namespace zvr {

CoreEngine::CoreEngine(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking)
    : connection_manager(std::make_shared<ConnectionManager>()),
      access_pin(std::make_shared<SharedGuarded<std::string>>()),
      remote_id(std::make_shared<SharedGuarded<std::string>>()),
      webrtc_active(std::make_shared<std::atomic<bool>>(false)),
      password_guard(std::make_shared<security::PasswordGuard>()),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      event_sender_(kEventBusCapacity) {
  access_pin->value = "------";
  os::keep_large_blocks_apart();  // before any session allocates its frames
}

std::shared_ptr<CoreEngine> CoreEngine::create(boost::asio::any_io_executor executor,
                                               boost::asio::any_io_executor blocking) {
  // make_shared cannot reach the private constructor, so create calls new itself; the result is
  // owned by a shared_ptr from the start, which enable_shared_from_this needs.
  return std::shared_ptr<CoreEngine>(new CoreEngine(std::move(executor), std::move(blocking)));
}

util::BroadcastReceiver<EngineEvent> CoreEngine::subscribe_events() { return event_sender_.subscribe(); }

void CoreEngine::emit(EngineEvent event) { event_sender_.send(std::move(event)); }

}  // namespace zvr
