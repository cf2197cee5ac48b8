// The command dispatcher with its real routing table: argument reading, routing, answers.
#include <gtest/gtest.h>

#include <regex>

#include "command_binding.h"
#include "engine.h"
#include "runtime.h"
#include "support.h"

namespace zvr::desktop {
namespace {

using namespace binding;

// What the record body last received, one field per argument of its row, so a test can check each
// typed value after the call.
struct Recorded {
  std::string name;
  std::vector<uint8_t> bytes;
  std::optional<std::vector<TurnServerConfig>> turn;
  std::optional<std::string> remote;
  uint32_t n = 0;
  float f = 0;
  bool b = false;
};
// The body may run on a runtime thread, so its write and the test's reads both take this mutex.
std::mutex g_recorded_mutex;
Recorded g_recorded;

// Takes the engine and then one parameter per key in its row, in the row's order; it stores what
// it got and answers "recorded".
boost::asio::awaitable<CommandOutcome> record(std::shared_ptr<CoreEngine>, std::string name, std::vector<uint8_t> bytes,
                                              std::optional<std::vector<TurnServerConfig>> turn,
                                              std::optional<std::string> remote, uint32_t n, float f, bool b) {
  std::lock_guard g(g_recorded_mutex);
  // Replaces the whole record, so fields from an earlier call never linger.
  g_recorded = {std::move(name), std::move(bytes), std::move(turn), std::move(remote), n, f, b};
  co_return CommandOutcome::success("recorded");
}

// A row not in the real table, handed to the dispatcher alongside it, covering every argument kind
// at once: plain and optional text, a byte list, optional TURN servers, u32, f32 and bool.
const CommandRow kExtra[] = {
    {"record", task<&record, Text<"name">, Bytes<"bytes">, OptTurnServers<"turnServers">, OptText<"remoteId">,
                    U32<"n">, F32<"f">, Bool<"b">>},
};

// Each test gets a new runtime, engine and dispatcher, built in this member order since each uses
// the one before.
class CommandArgs : public ::testing::Test {
 protected:
  Runtime runtime{2, 2};
  std::shared_ptr<CoreEngine> engine = CoreEngine::create(runtime.executor(), runtime.blocking_executor());
  // This dispatcher routes both get_build_info from the real table and record from kExtra.
  Dispatcher dispatcher{engine, runtime.executor(), kExtra};
};

// The whole list is compared, so adding, dropping, renaming or moving a row in command_table()
// fails here until this list follows.
TEST_F(CommandArgs, EveryPageCommandIsRoutedInTableOrder) {
  const std::vector<std::string> expected = {
      "get_build_info", "open_login_items_settings", "set_static_password", "verify_static_password",
      "check_has_static_password", "delete_static_password", "toggle_privacy_mode", "plug_virtual_monitor",
      "unplug_virtual_monitor", "generate_local_sdp_offer", "handle_remote_offer_as_host",
      "add_ice_candidate_to_native", "start_native_signaling", "keep_device_id", "disconnect_active_webrtc_session",
      "get_connection_status", "check_network_health", "run_connection_diagnostic", "trigger_network_simulation",
      "handle_remote_input", "update_native_pin", "check_macos_permissions", "send_custom_signaling_message",
      "check_host_screen_locked", "has_active_file_transfer_channel", "cancel_active_file_transfer",
      "pick_transfer_files", "send_file_to_client", "send_selected_file_to_client", "save_received_file",
      "open_received_file", "finish_received_file", "abort_received_file",
      "read_clipboard", "write_clipboard", "wake_device", "wake_display", "get_app_product_name",
      "get_local_mac_address", "check_offer_password", "password_guard_status"};
  std::vector<std::string> names;
  for (const auto& row : command_table()) names.emplace_back(row.name);
  EXPECT_EQ(names, expected);
}

TEST_F(CommandArgs, NamesMatchExactly) {
  // Lookup is exact: case, a trailing space, an empty name and a prefix of a real name all miss,
  // and a miss yields no outcome at all rather than an error answer.
  for (const char* name : {"Get_build_info", "get_build_info ", "GET_BUILD_INFO", "", "get_build"}) {
    EXPECT_FALSE(test::call(dispatcher, name, "{}").has_value()) << name;
  }
}

// One row per argument shape: the call and its answer (an error text, or "" when the arguments
// were accepted; bodies don't run here).
TEST_F(CommandArgs, ArgumentRulesAcrossShapes) {
  // Only the argument checks run, so an accepted call comes back ok with an empty error text.
  dispatcher.set_check_arguments_only(true);
  // Takes the command name only to read like bad(); the expected answer for an accepted call is
  // always empty.
  auto accepted = [](const char*) { return std::string(); };
  // The exact error text: bad("pin", "start_native_signaling", "missing field `pin`") gives
  // invalid args `pin` for command `start_native_signaling`: missing field `pin`.
  auto bad = [](const char* key, const char* command, const std::string& why) {
    return std::string("invalid args `") + key + "` for command `" + command + "`: " + why;
  };
  // The cases pin down the rules: keys not in the row are ignored, null fails a required text but
  // passes an optional one, a repeated key fails, integers must be whole and in range (1.0 fails,
  // 4294967296 is one past the u32 maximum), f32 takes integers too, and a TURN server is an
  // object or an array of one to three items. A syntax error names its byte offset: in
  // {"data":[1,]} offset 11 is the ] where a value is due.
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  } cases[] = {
      {"start_native_signaling", R"({"myId":"123456789","pin":"1"})", accepted("start_native_signaling")},
      {"start_native_signaling", R"({"myId":"123456789"})",
       bad("pin", "start_native_signaling", "missing field `pin`")},
      // The first bad key in the row's order is the one reported.
      {"start_native_signaling", R"({"pin":5})", bad("myId", "start_native_signaling", "missing field `myId`")},
      {"start_native_signaling", R"({"myId":5,"pin":null})",
       bad("myId", "start_native_signaling", "invalid type: integer `5`, expected a string")},
      {"start_native_signaling", R"({"myId":"1","pin":null})",
       bad("pin", "start_native_signaling", "invalid type: null, expected a string")},
      {"start_native_signaling", R"({"myId":"1","pin":"1","extra":[1,{"x":2}]})", accepted("start_native_signaling")},
      {"trigger_network_simulation", R"({"rttMs":-1,"lossRate":0.5,"isRelay":true})",
       bad("rttMs", "trigger_network_simulation", "invalid value: integer `-1`, expected u32")},
      {"trigger_network_simulation", R"({"rttMs":1.0,"lossRate":0.5,"isRelay":true})",
       bad("rttMs", "trigger_network_simulation", "invalid type: floating point `1.0`, expected u32")},
      {"trigger_network_simulation", R"({"rttMs":4294967296,"lossRate":0,"isRelay":true})",
       bad("rttMs", "trigger_network_simulation", "invalid value: integer `4294967296`, expected u32")},
      {"trigger_network_simulation", R"({"rttMs":4294967295,"lossRate":"x","isRelay":true})",
       bad("lossRate", "trigger_network_simulation", "invalid type: string \"x\", expected f32")},
      {"trigger_network_simulation", R"({"rttMs":0,"lossRate":1,"isRelay":1})",
       bad("isRelay", "trigger_network_simulation", "invalid type: integer `1`, expected a boolean")},
      {"trigger_network_simulation", R"({"rttMs":0,"lossRate":1e-3,"isRelay":false})",
       accepted("trigger_network_simulation")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0"})", accepted("handle_remote_offer_as_host")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0","turnServers":null,"remoteId":null})",
       accepted("handle_remote_offer_as_host")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"a","offerSdp":"b"})",
       bad("offerSdp", "handle_remote_offer_as_host", "duplicate field `offerSdp`")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0","turnServers":"stun:x"})",
       bad("turnServers", "handle_remote_offer_as_host", "invalid type: string \"stun:x\", expected a sequence")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0","turnServers":[{"username":"u"}]})",
       bad("turnServers", "handle_remote_offer_as_host", "missing field `urls`")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0","turnServers":[{"urls":5}]})",
       bad("turnServers", "handle_remote_offer_as_host", "data did not match any variant of untagged enum TurnUrls")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0","turnServers":[{"urls":"turn:a","credential":7}]})",
       bad("turnServers", "handle_remote_offer_as_host", "invalid type: integer `7`, expected a string")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0","turnServers":[[]]})",
       bad("turnServers", "handle_remote_offer_as_host",
           "invalid length 0, expected struct TurnServerConfig with 3 elements")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0","turnServers":[["turn:a","u","c","x"]]})",
       bad("turnServers", "handle_remote_offer_as_host", "invalid length 4, expected fewer elements in array")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0","turnServers":[5]})",
       bad("turnServers", "handle_remote_offer_as_host", "invalid type: integer `5`, expected struct TurnServerConfig")},
      {"handle_remote_offer_as_host", R"({"offerSdp":"v=0","remoteId":9})",
       bad("remoteId", "handle_remote_offer_as_host", "invalid type: integer `9`, expected a string")},
      {"plug_virtual_monitor", R"({"index":1,"width":1920,"height":1080,"refreshRate":60})",
       accepted("plug_virtual_monitor")},
      {"plug_virtual_monitor", R"({"index":1,"width":1920,"height":1080})",
       bad("refreshRate", "plug_virtual_monitor", "missing field `refreshRate`")},
      {"toggle_privacy_mode", R"({"enable":"true"})",
       bad("enable", "toggle_privacy_mode", "invalid type: string \"true\", expected a boolean")},
      {"send_selected_file_to_client", R"({"name":"a.txt","bytes":[1,2,3]})", accepted("send_selected_file_to_client")},
      {"send_selected_file_to_client", R"({"bytes":[1,2,3]})",
       bad("name", "send_selected_file_to_client", "missing field `name`")},
      {"send_selected_file_to_client", R"({"name":"a","bytes":[1,2,256]})",
       bad("bytes", "send_selected_file_to_client", "invalid value: integer `256`, expected u8")},
      {"save_received_file", R"({"name":"a","bytes":[1.0]})",
       bad("bytes", "save_received_file", "invalid type: floating point `1.0`, expected u8")},
      {"save_received_file", R"({"name":"a","bytes":[-1]})",
       bad("bytes", "save_received_file", "invalid value: integer `-1`, expected u8")},
      {"save_received_file", R"({"name":"a","bytes":[1,null]})",
       bad("bytes", "save_received_file", "invalid type: null, expected u8")},
      {"save_received_file", R"({"name":"a","bytes":"abc"})",
       bad("bytes", "save_received_file", "invalid type: string \"abc\", expected a sequence")},
      {"save_received_file", R"({"name":"a","bytes":null})",
       bad("bytes", "save_received_file", "invalid type: null, expected a sequence")},
      {"save_received_file", R"({"name":"a"})", bad("bytes", "save_received_file", "missing field `bytes`")},
      {"save_received_file", R"({"name":"a","bytes":[1],"bytes":[2]})",
       bad("bytes", "save_received_file", "duplicate field `bytes`")},
      {"send_selected_file_to_client", R"({"name":"empty","bytes":[]})", accepted("send_selected_file_to_client")},
      {"handle_remote_input", R"({"data":[1,]})",
       bad("data", "handle_remote_input", "expected value at offset 11")},
      {"handle_remote_input", R"([1,2])", bad("data", "handle_remote_input", "invalid type: expected a map")},
      {"wake_device", R"({"mac":"A1:B2:C3:D4:E5:F6"})", accepted("wake_device")},
      {"get_local_mac_address", "{}", accepted("get_local_mac_address")},
  };
  // Each case must answer, and its ok flag must agree with the expected text: empty means
  // accepted.
  for (const auto& c : cases) {
    auto out = test::call(dispatcher, c.command, c.args);
    ASSERT_TRUE(out.has_value()) << c.command;
    EXPECT_EQ(out->ok, c.answer.empty()) << c.command << " " << c.args;
    EXPECT_EQ(out->error, c.answer) << c.command << " " << c.args;
  }
}

TEST_F(CommandArgs, TypedValuesReachTheBody) {
  auto out = test::call(dispatcher, "record",
                        R"({ "b" : true, "name":"d\u00e9j\u00e0.txt", "bytes" : [ 0, 255 ,7
                            ], "n": 4294967295, "f": 0.25,
                            "turnServers": [{"urls":["turn:a","turn:b"],"username":"u","credential":null},
                                            ["stun:c"], ["turn:d", "u2", "c2"]],
                            "remoteId": "123456789"})");
  ASSERT_TRUE(out && out->ok) << (out ? out->error : "unknown");
  EXPECT_EQ(out->value, "recorded");
  std::lock_guard g(g_recorded_mutex);
  EXPECT_EQ(g_recorded.name, "d\xC3\xA9j\xC3\xA0.txt");
  EXPECT_EQ(g_recorded.bytes, (std::vector<uint8_t>{0, 255, 7}));
  // The u32 maximum, 2^32 - 1, passes, where one more is refused in the argument-rules cases.
  EXPECT_EQ(g_recorded.n, 4294967295u);
  EXPECT_FLOAT_EQ(g_recorded.f, 0.25f);
  EXPECT_TRUE(g_recorded.b);
  EXPECT_EQ(g_recorded.remote, "123456789");
  ASSERT_TRUE(g_recorded.turn.has_value());
  // Both TURN shapes map to the same struct: the object form with a null credential leaves it
  // empty, an array of one item sets only the URLs, and an array of three sets URLs, username and
  // credential; a single URL string becomes a one-item list.
  EXPECT_EQ(*g_recorded.turn,
            (std::vector<TurnServerConfig>{
                {{"turn:a", "turn:b"}, "u", std::nullopt},
                {{"stun:c"}, std::nullopt, std::nullopt},
                {{"turn:d"}, "u2", "c2"},
            }));
}

TEST_F(CommandArgs, BuildInfoAndProductName) {
  auto info = test::call(dispatcher, "get_build_info", "{}");
  ASSERT_TRUE(info && info->ok);
  ASSERT_TRUE(info->value.is_object());
  // Exactly three keys: version, git_commit and build_time.
  EXPECT_EQ(info->value.size(), 3u);
  EXPECT_EQ(info->value["version"], "8.1.1");
  // A short commit of seven lowercase hex digits, or the literal unknown.
  EXPECT_TRUE(std::regex_match(info->value["git_commit"].get<std::string>(), std::regex("[0-9a-f]{7}|unknown")));
  // An ISO 8601 UTC time to the second, written with +00:00 rather than Z.
  EXPECT_TRUE(std::regex_match(info->value["build_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));

  bool answered_inline = false;
  // test::call reports through this flag whether the answer came back within the call itself; the
  // product name must.
  auto name = test::call(dispatcher, "get_app_product_name", "{}", &answered_inline);
  ASSERT_TRUE(name && name->ok);
  EXPECT_EQ(name->value, "Zavro_Vesk");
  EXPECT_TRUE(answered_inline);
}

// decode_byte_list parses a bare JSON list of u8 values and fills the error text on failure.
TEST(ByteList, DecodesEveryValueAndRejectsJunk) {
  std::string error;
  auto all = decode_byte_list(" [ 0,1, 9,10 ,99,100,254,255 ] ", &error);
  ASSERT_TRUE(all) << error;
  EXPECT_EQ(*all, (std::vector<uint8_t>{0, 1, 9, 10, 99, 100, 254, 255}));
  // Refused: a leading zero, a missing comma, an unclosed list, trailing text, an exponent, and
  // any item that is not a plain number, such as a bool, a nested list or a string.
  for (const char* junk : {"[01]", "[1 2]", "[1", "[1]x", "[", "[1e2]", "[true]", "[[1]]", "[\"1\"]"}) {
    EXPECT_FALSE(decode_byte_list(junk, &error)) << junk;
    EXPECT_FALSE(error.empty()) << junk;
  }
}

}  // namespace
}  // namespace zvr::desktop
