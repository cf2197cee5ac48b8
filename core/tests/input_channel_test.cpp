// The session's input channels and the page command, on a real X server (two monitors, see
// support/input_xvfb.h).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <sstream>

#include "input/remote_input.h"
#include "support/input_packets.h"
#include "support/input_x11_client.h"
#include "support/input_xvfb.h"
#include "support/sys_x11_text_client.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace zvr::input {
namespace {

using test::Bytes;
using test::input_packet;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class InputChannels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = test::start_two_monitor_xvfb(); }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    window_ = std::make_unique<test::InputTestWindow>(xvfb_->display());
    sim_ = std::make_shared<InputSimulator>([] { return os::InputBackend::create(); }, nullptr);
  }
  void TearDown() override { sim_->release_all(); }

  std::pair<int, int> pointer() const {
    auto p = window_->pointer();
    return {p.x, p.y};
  }
  // Sends one message and returns what went to stderr.
  std::string send(InputChannelHandler& channel, const Bytes& bytes) {
    testing::internal::CaptureStderr();
    channel.on_message(bytes);
    return testing::internal::GetCapturedStderr();
  }

  static std::unique_ptr<test::XvfbServer> xvfb_;
  std::unique_ptr<test::InputTestWindow> window_;
  std::shared_ptr<InputSimulator> sim_;
};

std::unique_ptr<test::XvfbServer> InputChannels::xvfb_;

TEST_F(InputChannels, EachLabelKeepsItsOwnNumber) {
  InputChannelHandler control("input-control", InputChannelOrigin::Controller, make_input_sequence(), std::nullopt, sim_);
  InputChannelHandler transient("input-unreliable", InputChannelOrigin::Controller, make_input_sequence(), std::nullopt, sim_);

  // The page numbers moves and clicks separately: many moves, then the first click.
  for (uint32_t seq = 1; seq <= 40; ++seq) EXPECT_EQ(send(transient, input_packet(seq, test::ev_mouse_move(0.25f, 0.5f))), "");
  EXPECT_EQ(pointer(), std::make_pair(320, 360));
  EXPECT_EQ(send(control, input_packet(1, test::ev_mouse_button(true, 1, 0.5f, 0.5f))), "");
  EXPECT_TRUE(window_->pointer().mask & Button1Mask);
  EXPECT_EQ(send(control, input_packet(2, test::ev_mouse_button(false, 1, 0.5f, 0.5f))), "");
  EXPECT_FALSE(window_->pointer().mask & Button1Mask);

  // A repeated number on one channel is refused and changes nothing.
  EXPECT_EQ(send(transient, input_packet(40, test::ev_mouse_move(0.75f, 0.5f))),
            "[security input-unreliable] packet rejected: 網路連線錯誤: 重放攻擊防禦：序號未遞增或過期 (收到: 40, 當前最新: 40)\n");
  EXPECT_EQ(send(control, input_packet(2, test::ev_mouse_move(0.75f, 0.5f))),
            "[security input-control] packet rejected: 網路連線錯誤: 重放攻擊防禦：序號未遞增或過期 (收到: 2, 當前最新: 2)\n");
  EXPECT_EQ(pointer(), std::make_pair(640, 360));

  // Another channel with the same label shares its number.
  auto shared = make_input_sequence();
  InputChannelHandler first("input-control", InputChannelOrigin::Controller, shared, std::nullopt, sim_);
  InputChannelHandler second("input-control", InputChannelOrigin::Controller, shared, std::nullopt, sim_);
  EXPECT_EQ(send(first, input_packet(7, test::ev_mouse_move(0.1f, 0.1f))), "");
  EXPECT_NE(send(second, input_packet(7, test::ev_mouse_move(0.1f, 0.1f))), "");
  EXPECT_EQ(shared->load(), 7u);
}

TEST_F(InputChannels, BadPacketsAreLoggedAndDropped) {
  auto seq = make_input_sequence();
  InputChannelHandler control("input-control", InputChannelOrigin::Controller, seq, std::nullopt, sim_);
  EXPECT_EQ(send(control, Bytes(11, 0)), "[input-control] deserialize failed: NetworkError(\"安全輸入封包長度不足\")\n");
  EXPECT_EQ(send(control, input_packet(3, {0x08, 0xC3, 0x28})),
            "[input-control] deserialize failed: NetworkError(\"TextInput 封包非有效 UTF-8\")\n");
  EXPECT_EQ(seq->load(), 0u);

  // A reset below the channel's number is accepted and moves the number back.
  EXPECT_EQ(send(control, input_packet(1000, test::ev_key(true, 0x10))), "");
  EXPECT_TRUE(window_->key_down(XK_Shift_L));
  EXPECT_EQ(send(control, input_packet(5, test::ev_reset())), "");
  EXPECT_FALSE(window_->key_down(XK_Shift_L));
  EXPECT_EQ(seq->load(), 5u);
  EXPECT_EQ(send(control, input_packet(6, test::ev_mouse_move(0.5f, 0.5f))), "");
  EXPECT_EQ(seq->load(), 6u);

  // The host's own channels take a reset without a check, too.
  auto host_seq = make_input_sequence();
  InputChannelHandler host("input-control", InputChannelOrigin::Host, host_seq, std::nullopt, sim_);
  EXPECT_EQ(send(host, input_packet(50, test::ev_mouse_move(0.5f, 0.5f))), "");
  EXPECT_EQ(send(host, input_packet(3, test::ev_reset())), "");
  EXPECT_EQ(host_seq->load(), 3u);
}

TEST_F(InputChannels, ControlChannelLogsItsFirstMessagesAndEveryFiftieth) {
  InputChannelHandler control("input-control", InputChannelOrigin::Controller, make_input_sequence(), std::nullopt, sim_);
  InputChannelHandler transient("input-unreliable", InputChannelOrigin::Controller, make_input_sequence(), std::nullopt, sim_);
  testing::internal::CaptureStdout();
  for (uint32_t seq = 1; seq <= 101; ++seq) {
    control.on_message(input_packet(seq, test::ev_mouse_move(0.5f, 0.5f)));
    transient.on_message(input_packet(seq, test::ev_mouse_move(0.5f, 0.5f)));
  }
  auto lines = lines_of(testing::internal::GetCapturedStdout());
  std::vector<std::string> expected;
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 51, 101}) {
    expected.push_back("[input-control] 收到第 " + std::to_string(n) + " 筆訊息，長度=21");
  }
  EXPECT_EQ(lines, expected);
}

TEST_F(InputChannels, SelectedMonitorFollowsTheSession) {
  auto [monitor_tx, monitor_rx] = util::make_watch<uint32_t>(1);
  InputChannelHandler control("input-control", InputChannelOrigin::Controller, make_input_sequence(), monitor_rx, sim_);
  send(control, input_packet(1, test::ev_mouse_move(0.5f, 0.5f)));
  EXPECT_EQ(pointer(), std::make_pair(1920, 410));
  send(control, input_packet(2, test::ev_mouse_move(1.0f, 0.0f)));
  EXPECT_EQ(pointer(), std::make_pair(2559, 100));
  monitor_tx.send(0);
  send(control, input_packet(3, test::ev_mouse_move(1.0f, 0.0f)));
  EXPECT_EQ(pointer(), std::make_pair(1279, 0));
}

TEST_F(InputChannels, ClosingAChannelReleasesEverything) {
  for (const char* label : {"input-control", "input-unreliable"}) {
    InputChannelHandler channel(label, InputChannelOrigin::Controller, make_input_sequence(), std::nullopt, sim_);
    send(channel, input_packet(1, test::ev_key(true, 0x10)));
    send(channel, input_packet(2, test::ev_key(true, 0x41)));
    send(channel, input_packet(3, test::ev_mouse_button(true, 1, 0.5f, 0.5f)));
    ASSERT_EQ(window_->keys_down().size(), 2u);
    ASSERT_TRUE(window_->pointer().mask & Button1Mask);
    testing::internal::CaptureStdout();
    channel.on_close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("[") + label + "] DataChannel closed, resetting input state to prevent stuck keys.\n");
    EXPECT_TRUE(window_->keys_down().empty()) << label;
    EXPECT_FALSE(window_->pointer().mask & Button1Mask) << label;
  }
}

TEST_F(InputChannels, CommandNumbersEachStreamOfThePage) {
  RemoteInputSequences numbers;
  auto command = [&](const Bytes& bytes) {
    testing::internal::CaptureStderr();
    CommandOutcome out = handle_remote_input_packet(bytes, numbers, *sim_);
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_TRUE(out.value.is_null());
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(command(input_packet(0, test::ev_mouse_move(0.25f, 0.25f))),
            "[security] 封包遭拒（重放防護）: 網路連線錯誤: 重放攻擊防禦：序號未遞增或過期 (收到: 0, 當前最新: 0)\n");
  EXPECT_EQ(command(input_packet(1, test::ev_mouse_move(0.25f, 0.25f))), "");
  EXPECT_EQ(pointer(), std::make_pair(320, 180));
  for (uint32_t seq = 2; seq <= 30; ++seq) EXPECT_EQ(command(input_packet(seq, test::ev_mouse_move(0.5f, 0.5f))), "");

  // The first click after thirty moves is the reliable stream's first packet.
  EXPECT_EQ(command(input_packet(1, test::ev_mouse_button(true, 1, 0.5f, 0.5f))), "");
  EXPECT_TRUE(window_->pointer().mask & Button1Mask);
  EXPECT_EQ(command(input_packet(2, test::ev_mouse_button(false, 1, 0.5f, 0.5f))), "");
  EXPECT_FALSE(window_->pointer().mask & Button1Mask);

  EXPECT_EQ(command(Bytes(5, 1)), "[input] 反序列化失敗: NetworkError(\"安全輸入封包長度不足\")\n");
  EXPECT_EQ(command(input_packet(1000, test::ev_key(true, 0x10))), "");
  EXPECT_EQ(command(input_packet(5, test::ev_reset())), "");  // stored although lower
  EXPECT_FALSE(window_->key_down(XK_Shift_L));
  EXPECT_EQ(command(input_packet(6, test::ev_key(true, 0x41))), "");
  EXPECT_EQ(command(input_packet(7, test::ev_key(false, 0x41))), "");
  EXPECT_EQ(numbers.reliable.load(), 7u);
  EXPECT_EQ(numbers.transient.load(), 30u);

  // The next pairing opens with a ResetState numbered 0: both streams start again from 1.
  EXPECT_EQ(command(input_packet(0, test::ev_reset())), "");
  EXPECT_EQ(numbers.reliable.load(), 0u);
  EXPECT_EQ(numbers.transient.load(), 0u);
  EXPECT_EQ(command(input_packet(1, test::ev_mouse_move(0.25f, 0.25f))), "");
  EXPECT_EQ(pointer(), std::make_pair(320, 180));
  EXPECT_EQ(command(input_packet(1, test::ev_key(true, 0x10))), "");
  EXPECT_TRUE(window_->key_down(XK_Shift_L));
  EXPECT_EQ(command(input_packet(2, test::ev_key(false, 0x10))), "");
  EXPECT_FALSE(window_->key_down(XK_Shift_L));
}

TEST_F(InputChannels, CommandReportsAFailureToApply) {
  InputSimulator broken([]() -> Result<std::unique_ptr<os::InputBackend>> { return CoreError::system("no display"); },
                        nullptr);
  RemoteInputSequences numbers;
  testing::internal::CaptureStderr();
  CommandOutcome out = handle_remote_input_packet(input_packet(1, test::ev_key(true, 0x41)), numbers, broken);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "系統層級錯誤: 無法建立 CGEventSource");
  EXPECT_EQ(numbers.reliable.load(), 1u);  // the packet itself was accepted
}

TEST_F(InputChannels, PageCommandOnTheProcessWideSimulator) {
  boost::asio::io_context io;
  std::vector<CommandOutcome> outcomes;
  auto run = [&](Bytes bytes) {
    boost::asio::co_spawn(io, handle_remote_input(nullptr, std::move(bytes)),
                          [&](std::exception_ptr e, CommandOutcome out) {
                            EXPECT_FALSE(e);
                            outcomes.push_back(out);
                          });
  };
  run(input_packet(1, test::ev_mouse_move(0.5f, 0.5f)));
  run(input_packet(1, test::ev_mouse_button(true, 2, 0.5f, 0.5f)));  // right
  io.run();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].ok && outcomes[1].ok);
  EXPECT_EQ(pointer(), std::make_pair(640, 360));
  EXPECT_TRUE(window_->pointer().mask & Button3Mask);
  release_all_input();  // what a session does when it ends
  EXPECT_FALSE(window_->pointer().mask & Button3Mask);
}

TEST_F(InputChannels, TextArrivesWholeInAnXClient) {
  window_.reset();
  test::X11TextClient client(xvfb_->display());
  auto typing = std::make_shared<InputSimulator>([] { return os::InputBackend::create(); },
                                                 [] { return os::KeyboardTyper::create(); });
  InputChannelHandler control("input-control", InputChannelOrigin::Controller, make_input_sequence(), std::nullopt,
                              typing);
  // A freshly started client sometimes loses the first character typed on a newly mapped spare
  // key (a matter of the typer and the client, not of this path): warm both up first.
  EXPECT_EQ(send(control, input_packet(1, test::ev_text("x"))), "");
  ASSERT_TRUE(client.wait_for_text("x")) << client.text();
  EXPECT_EQ(send(control, input_packet(2, test::ev_text("ж"))), "");
  client.wait_for_text("xж", std::chrono::milliseconds(300));
  client.clear();

  EXPECT_EQ(send(control, input_packet(20, test::ev_text("héllo€😀\n"))), "");
  EXPECT_TRUE(client.wait_for_text("héllo€😀\r")) << client.text();

  // Longer than one chunk, with a surrogate pair at the chunk boundary.
  client.clear();
  const std::string text = "abcdefghijklmnopqrs😀é, 中文 and more";
  EXPECT_EQ(send(control, input_packet(21, test::ev_text(text))), "");
  EXPECT_TRUE(client.wait_for_text(text)) << client.text();

  // Shift held by the controller does not stick after the session's release.
  EXPECT_EQ(send(control, input_packet(22, test::ev_key(true, 0x10))), "");
  typing->release_all();
  client.clear();
  EXPECT_EQ(send(control, input_packet(23, test::ev_key(true, 0x41))), "");
  EXPECT_EQ(send(control, input_packet(24, test::ev_key(false, 0x41))), "");
  EXPECT_TRUE(client.wait_for_text("a")) << client.text();
}

}  // namespace
}  // namespace zvr::input
