// The page commands, in the order of the handler list. Each row names the command, how its
// arguments are read and which body runs it, e.g.
//   {"set_static_password", task<&zvr::set_static_password, Text<"password">>},
// where the body is
//   boost::asio::awaitable<zvr::CommandOutcome> set_static_password(std::shared_ptr<CoreEngine>, std::string);
// Inline rows take a plain `zvr::CommandOutcome fn()`.
#include <algorithm>
#include <iostream>

#include "build_info.h"
#include "command_binding.h"
#include "engine.h"
#include "event_bridge.h"
#include "file_commands.h"
#include "refusal_notice.h"
#include "security/password_guard.h"
#include "file_transfer/saving.h"
#include "file_transfer/sender.h"
#include "input/remote_input.h"
#include "session/host_session.h"
#include "session/session_commands.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_device_id.h"
#include "system/login_input.h"
#include "system/privacy_page.h"
#include "system/system_commands.h"
#include "util/secret_wipe.h"

namespace zvr::desktop {

namespace {

using namespace binding;

boost::asio::awaitable<CommandOutcome> get_build_info(std::shared_ptr<CoreEngine>) {
  co_return CommandOutcome::success(build_info_json());
}

CommandOutcome get_app_product_name() { return CommandOutcome::success(kProductName); }

// The send bodies also have overloads with an injected clock (tests); the rows take these.
using FileSendBody = boost::asio::awaitable<CommandOutcome> (*)(std::shared_ptr<CoreEngine>, std::string);
using BytesSendBody = boost::asio::awaitable<CommandOutcome> (*)(std::shared_ptr<CoreEngine>, std::string,
                                                                 std::vector<uint8_t>);

// The page makes up the device ID; the terminal shows it too, for whoever started the program there.
boost::asio::awaitable<CommandOutcome> start_signaling_as(std::shared_ptr<CoreEngine> engine, std::string my_id,
                                                          std::string pin) {
  // Only a well-formed ID reaches the terminal (no control sequences from the page).
  if (my_id.size() == 9 && std::all_of(my_id.begin(), my_id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::cout << "Device ID: " << my_id << " (" << my_id.substr(0, 3) << '-' << my_id.substr(3, 3) << '-'
              << my_id.substr(6) << ')' << std::endl;
  }
  co_return co_await zvr::start_native_signaling(std::move(engine), std::move(my_id), std::move(pin));
}

// The password check of an offer: a refusal also gets a line in the terminal (rate-limited per
// controller), so that whoever runs the host sees someone trying.
boost::asio::awaitable<CommandOutcome> check_offer_password_noted(std::shared_ptr<CoreEngine> engine,
                                                                  std::string source, std::string session_id,
                                                                  std::string password) {
  static RefusalNotices notices;
  auto check = zvr::system::check_offer_password(engine, source, std::move(session_id), std::move(password));
  util::wipe_secret(password);  // what a short password leaves behind in the moved-from string
  CommandOutcome outcome = co_await std::move(check);
  if (outcome.ok && outcome.value.is_object() && outcome.value.value("outcome", nlohmann::json()).is_string()) {
    const auto& answer = outcome.value["outcome"].get_ref<const std::string&>();
    const auto& blocked = outcome.value.value("blockedForMs", nlohmann::json(0));
    const int64_t blocked_ms = blocked.is_number_integer() ? blocked.get<int64_t>() : 0;
    if (auto line = notices.note(source, answer, blocked_ms, RefusalNotices::Clock::now())) std::cout << *line << std::endl;
  }
  co_return outcome;
}

const CommandRow kCommands[] = {
    {"get_build_info", task<&get_build_info>},
    {"open_login_items_settings", task<&zvr::system::open_login_items_settings>},
    {"set_static_password", task<&zvr::system::set_static_password, Text<"password">>},
    {"verify_static_password", task<&zvr::system::verify_static_password, Text<"password">>},
    {"check_has_static_password", task<&zvr::system::check_has_static_password>},
    {"delete_static_password", task<&zvr::system::delete_static_password>},
    {"toggle_privacy_mode", task<&zvr::desktop::toggle_privacy_mode_command, Bool<"enable">>},
    {"plug_virtual_monitor", task<&zvr::system::plug_virtual_monitor, U32<"index">, U32<"width">, U32<"height">, U32<"refreshRate">>},
    {"unplug_virtual_monitor", task<&zvr::system::unplug_virtual_monitor, U32<"index">>},
    {"generate_local_sdp_offer", task<&zvr::generate_local_sdp_offer, OptTurnServers<"turnServers">>},
    {"handle_remote_offer_as_host",
     task<&zvr::handle_remote_offer_as_host, Text<"offerSdp">, OptTurnServers<"turnServers">, OptText<"remoteId">>},
    {"add_ice_candidate_to_native", task<&zvr::add_ice_candidate_to_native, Text<"candidateStr">>},
    {"start_native_signaling", task<&start_signaling_as, Text<"myId">, Text<"pin">>},
    {"keep_device_id", task<&zvr::keep_device_id_command, Text<"id">, Bool<"renew">>},
    {"disconnect_active_webrtc_session", task<&zvr::disconnect_active_webrtc_session>},
    {"get_connection_status", task<&zvr::get_connection_status>},
    {"check_network_health", task<&zvr::check_network_health>},
    {"run_connection_diagnostic", task<&zvr::run_connection_diagnostic>},
    {"trigger_network_simulation", task<&zvr::trigger_network_simulation, U32<"rttMs">, F32<"lossRate">, Bool<"isRelay">>},
    {"handle_remote_input", task<&zvr::handle_remote_input, Bytes<"data">>},
    {"update_native_pin", task<&zvr::update_native_pin, Text<"pin">>},
    {"check_macos_permissions", task<&zvr::system::check_macos_permissions>},
    {"send_custom_signaling_message", task<&zvr::send_custom_signaling_message, Text<"message">>},
    {"check_host_screen_locked", task<&zvr::system::check_host_screen_locked>},
    {"has_active_file_transfer_channel", task<&zvr::file_transfer::has_active_file_transfer_channel>},
    {"cancel_active_file_transfer", task<&zvr::file_transfer::cancel_active_file_transfer>},
    {"pick_transfer_files", task<&zvr::desktop::pick_transfer_files>},
    {"send_file_to_client", task<static_cast<FileSendBody>(&zvr::file_transfer::send_file_to_client), Text<"path">>},
    {"send_selected_file_to_client",
     task<static_cast<BytesSendBody>(&zvr::file_transfer::send_selected_file_to_client), Text<"name">, Bytes<"bytes">>},
    {"save_received_file", task<&zvr::file_transfer::save_received_file, Text<"name">, Bytes<"bytes">>},
    {"open_received_file", task<&zvr::desktop::open_received_file, Text<"name">, U64<"size">>},
    {"finish_received_file", task<&zvr::desktop::finish_received_file, U32<"handle">>},
    {"abort_received_file", task<&zvr::desktop::abort_received_file, U32<"handle">>},
    {"read_clipboard", task<&zvr::system::read_clipboard>},
    {"write_clipboard", task<&zvr::system::write_clipboard, Text<"text">>},
    {"wake_device", task<&zvr::system::wake_device, Text<"mac">>},
    {"wake_display", task<&zvr::system::wake_display>},
    {"get_app_product_name", nullptr, inline_call<&get_app_product_name>},
    {"get_local_mac_address", nullptr, inline_call<&zvr::system::get_local_mac_address>},
    {"check_offer_password",
     task<&check_offer_password_noted, Text<"source">, Text<"sessionId">, Text<"password">>},
    {"password_guard_status", task<&zvr::system::password_guard_status, Text<"source">>},
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

// The remote-login flow started by the event bridge for each login request. Wire it by calling
// the flow's entry here (it must not block: start a task and return).
void start_remote_login(std::shared_ptr<CoreEngine> engine, engine_event::LoginInput request) {
  zvr::system::start_login_input_task(std::move(engine), std::move(request));
}

}  // namespace zvr::desktop
