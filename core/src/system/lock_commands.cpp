// Lock probe, display wake and permission commands.
#include "os/display_wake.h"
#include "os/lock_probe.h"
#include "os/permissions.h"
#include "system/blocking.h"
#include "system/system_commands.h"

namespace zvr::system {

awaitable<CommandOutcome> check_host_screen_locked(std::shared_ptr<CoreEngine> engine) {
  auto job = [] { return os::is_screen_locked(); };
  bool locked = co_await on_blocking_pool(*engine, std::move(job));
  nlohmann::json result = {
      {"locked", locked},
      {"platform", std::string(os::platform_name())},
      {"supportsPasswordInjection", true},
  };
  co_return CommandOutcome::success(std::move(result));
}

awaitable<CommandOutcome> wake_display(std::shared_ptr<CoreEngine> engine) {
  auto job = [] { os::wake_display(); };
  co_await on_blocking_pool(*engine, std::move(job));
  co_return CommandOutcome::success();
}

// Nothing to request on this platform: no system prompt exists, so the window is left alone and
// the answer is what the display allows now.
awaitable<CommandOutcome> check_macos_permissions(std::shared_ptr<CoreEngine> engine) {
  auto job = [] { return os::check_permissions(); };
  os::PermissionStatus status = co_await on_blocking_pool(*engine, std::move(job));
  co_return CommandOutcome::success(status.screen_capture && status.input_injection);
}

}  // namespace zvr::system
