// Desktop utilities: Wake-on-LAN, MAC address, clipboard text, virtual monitors, start-up settings.
#include "os/clipboard.h"
#include "os/startup_settings.h"
#include "system/blocking.h"
#include "system/system_commands.h"
#include "system/virtual_display.h"
#include "wol.h"

namespace zvr::system {

namespace {
// Reported when the read itself succeeds but yields an empty optional, meaning no text was there.
constexpr const char* kClipboardEmpty =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
// Prefix for failures that carry no error of their own, such as no clipboard object at all.
constexpr const char* kClipboardUnknown = "Unknown error while interacting with the clipboard: ";
}  // namespace

awaitable<CommandOutcome> wake_device(std::shared_ptr<CoreEngine> engine, std::string mac) {
  // The MAC text is moved into the job; any wake_on_lan error becomes the failure text.
  auto job = [m = std::move(mac)] { return wol::wake_on_lan(m); };
  auto r = co_await on_blocking_pool(*engine, std::move(job));
  if (!r) co_return CommandOutcome::failure(r.error().message());
  co_return CommandOutcome::success();
}

// Runs on the calling thread, not the blocking pool; the address string is the success value.
CommandOutcome get_local_mac_address() {
  auto r = wol::get_local_mac_address();
  if (!r) return CommandOutcome::failure(r.error().message());
  return CommandOutcome::success(*r);
}

awaitable<CommandOutcome> read_clipboard(std::shared_ptr<CoreEngine> engine) {
  // The clipboard lookup and the outcome are both built on the blocking pool, so the coroutine
  // only forwards the finished outcome.
  auto job = []() -> CommandOutcome {
    auto cb = os::clipboard();
    if (!cb) return CommandOutcome::failure(std::string(kClipboardUnknown) + "no clipboard available");
    auto r = cb->read_text();
    if (!r) return CommandOutcome::failure(r.error().message());
    // A read that succeeds without text is the fixed empty-clipboard failure, never an
    // empty-string success.
    if (!*r) return CommandOutcome::failure(kClipboardEmpty);
    return CommandOutcome::success(std::move(**r));
  };
  co_return co_await on_blocking_pool(*engine, std::move(job));
}

awaitable<CommandOutcome> write_clipboard(std::shared_ptr<CoreEngine> engine, std::string text) {
  auto job = [t = std::move(text)]() -> CommandOutcome {
    auto cb = os::clipboard();
    if (!cb) return CommandOutcome::failure(std::string(kClipboardUnknown) + "no clipboard available");
    auto r = cb->write_text(t);
    if (!r) return CommandOutcome::failure(r.error().message());
    return CommandOutcome::success();
  };
  co_return co_await on_blocking_pool(*engine, std::move(job));
}

awaitable<CommandOutcome> plug_virtual_monitor(std::shared_ptr<CoreEngine>, uint32_t index, uint32_t width,
                                               uint32_t height, uint32_t refresh_rate) {
  // Runs on the runtime thread and always succeeds; the answer echoes the arguments, e.g. index 1,
  // 1920x1080 at 60 Hz gives plug_success|1|1920|1080|60.
  idd::VirtualDisplayManager::plug_monitor(index, width, height, refresh_rate);
  co_return CommandOutcome::success("plug_success|" + std::to_string(index) + "|" + std::to_string(width) + "|" +
                                    std::to_string(height) + "|" + std::to_string(refresh_rate));
}

awaitable<CommandOutcome> unplug_virtual_monitor(std::shared_ptr<CoreEngine>, uint32_t index) {
  idd::VirtualDisplayManager::unplug_monitor(index);
  // Also always a success: index 2 gives unplug_success|2.
  co_return CommandOutcome::success("unplug_success|" + std::to_string(index));
}

awaitable<CommandOutcome> open_login_items_settings(std::shared_ptr<CoreEngine> engine) {
  // The settings are opened on the blocking pool; an error's message becomes the failure text.
  auto job = [] { return os::open_startup_applications_settings(); };
  auto r = co_await on_blocking_pool(*engine, std::move(job));
  if (!r) co_return CommandOutcome::failure(r.error().message());
  co_return CommandOutcome::success();
}

}  // namespace zvr::system
