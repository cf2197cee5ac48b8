/*
 * Quits the host within one deadline: a session task disconnects the active session and fulfils a
 * promise while this thread waits on its future, then signaling stops and all session tasks are
 * awaited, each step given only the time still left.
 */
#include "session/host_shutdown.h"

#include <future>

#include "engine.h"
#include "session/session_commands.h"
#include "session/session_events.h"
#include "session/spawn.h"
#include "signaling/signaling_client.h"

namespace zvr {

bool shutdown_host(const std::shared_ptr<CoreEngine>& engine, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The task holds the promise too, so a set_value that comes after a timed-out wait still reaches
  // a live promise.
  auto ended = std::make_shared<std::promise<void>>();
  auto ended_future = ended->get_future();
  session::spawn_fn(
      engine->executor(),
      [engine, ended, token = engine->session_tasks.hold()]() -> boost::asio::awaitable<void> {
        (void)co_await disconnect_active_webrtc_session(engine);
        ended->set_value();
      },
      "quit_session");
  // Time left to the deadline, clamped at zero: a deadline passed 5 ms ago gives 0 ms, not -5 ms.
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  bool ok = ended_future.wait_until(deadline) == std::future_status::ready;
  // Signaling stops, and its tasks have ended, before the runtime goes.
  ok = shutdown_signaling(*engine, left()) && ok;
  // Each call sits to the left of `&& ok`, so it still runs after an earlier step has timed out.
  ok = engine->session_tasks.wait_idle(left()) && ok;
  if (!ok) {
    session::err_line("[Shutdown] " + std::to_string(engine->session_tasks.live()) +
                      " session task(s) still running after " + std::to_string(bound.count()) + " ms");
  }
  return ok;
}

}  // namespace zvr
