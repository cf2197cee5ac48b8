// The page commands, in the order of the handler list. Each row names the command, how its
// arguments are read and which body runs it. Commands whose body is not in this build answer
// "此功能尚未提供: <command>" after their arguments were checked.
//
// Wiring a body: replace `not_provided` in its row with the body's address, e.g.
//   {"set_static_password", task<&zvr::set_static_password, Text<"password">>},
// where the body is
//   boost::asio::awaitable<zvr::CommandOutcome> set_static_password(std::shared_ptr<CoreEngine>, std::string);
// Inline rows take a plain `zvr::CommandOutcome fn()`.
#include <iostream>

#include "build_info.h"
#include "command_binding.h"
#include "engine.h"
#include "event_bridge.h"
#include "input/remote_input.h"
#include "signaling_client.h"

namespace zvr::desktop {

namespace {

using namespace binding;

boost::asio::awaitable<CommandOutcome> get_build_info(std::shared_ptr<CoreEngine>) {
  co_return CommandOutcome::success(build_info_json());
}

CommandOutcome get_app_product_name() { return CommandOutcome::success(kProductName); }

const CommandRow kCommands[] = {
    {"get_build_info", task<&get_build_info>},
    {"open_login_items_settings", task<not_provided>},
    {"set_static_password", task<not_provided, Text<"password">>},
    {"verify_static_password", task<not_provided, Text<"password">>},
    {"check_has_static_password", task<not_provided>},
    {"delete_static_password", task<not_provided>},
    {"toggle_privacy_mode", task<not_provided, Bool<"enable">>},
    {"plug_virtual_monitor", task<not_provided, U32<"index">, U32<"width">, U32<"height">, U32<"refreshRate">>},
    {"unplug_virtual_monitor", task<not_provided, U32<"index">>},
    {"generate_local_sdp_offer", task<not_provided, OptTurnServers<"turnServers">>},
    {"handle_remote_offer_as_host",
     task<not_provided, Text<"offerSdp">, OptTurnServers<"turnServers">, OptText<"remoteId">>},
    {"add_ice_candidate_to_native", task<not_provided, Text<"candidateStr">>},
    {"start_native_signaling", task<&zvr::start_native_signaling, Text<"myId">, Text<"pin">>},
    {"disconnect_active_webrtc_session", task<not_provided>},
    {"get_connection_status", task<not_provided>},
    {"check_network_health", task<not_provided>},
    {"run_connection_diagnostic", task<not_provided>},
    {"trigger_network_simulation", task<not_provided, U32<"rttMs">, F32<"lossRate">, Bool<"isRelay">>},
    {"handle_remote_input", task<&zvr::handle_remote_input, Bytes<"data">>},
    {"update_native_pin", task<&zvr::update_native_pin, Text<"pin">>},
    {"check_macos_permissions", task<not_provided>},
    {"send_custom_signaling_message", task<&zvr::send_custom_signaling_message, Text<"message">>},
    {"check_host_screen_locked", task<not_provided>},
    {"has_active_file_transfer_channel", task<not_provided>},
    {"cancel_active_file_transfer", task<not_provided>},
    {"pick_transfer_files", task<not_provided>},
    {"send_file_to_client", task<not_provided, Text<"path">>},
    {"send_selected_file_to_client", task<not_provided, Text<"name">, Bytes<"bytes">>},
    {"save_received_file", task<not_provided, Text<"name">, Bytes<"bytes">>},
    {"read_clipboard", task<not_provided>},
    {"write_clipboard", task<not_provided, Text<"text">>},
    {"wake_device", task<not_provided, Text<"mac">>},
    {"wake_display", task<not_provided>},
    {"get_app_product_name", nullptr, inline_call<&get_app_product_name>},
    {"get_local_mac_address", nullptr, inline_call<not_provided>},
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

// The remote-login flow started by the event bridge for each login request. Wire it by calling
// the flow's entry here (it must not block: start a task and return).
void start_remote_login(std::shared_ptr<CoreEngine> engine, engine_event::LoginInput request) {
  (void)engine;
  std::cerr << "[Shell] " << kNotProvidedPrefix << "remote login from " << request.source << '\n';
}

}  // namespace zvr::desktop
