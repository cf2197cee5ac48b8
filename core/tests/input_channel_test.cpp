// The session's input channels and the page command, on a real X server (two monitors, see
// support/input_xvfb.h).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <sstream>
#include <thread>

#include "input/remote_input.h"
#include "os/monitors.h"
#include "video/target_monitor.h"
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
    video::clear_target_monitor();
    window_ = std::make_unique<test::InputTestWindow>(xvfb_->display());
    sim_ = std::make_shared<InputSimulator>([] { return os::InputBackend::create(); }, nullptr);
    queue_ = std::make_shared<InputQueue>(sim_);
  }
  void TearDown() override {
    queue_.reset();
    sim_->release_all();
  }

  InputChannelHandler channel(const char* label, InputSequence seq = make_input_sequence(),
                              InputChannelOrigin origin = InputChannelOrigin::Controller) {
    return InputChannelHandler(label, origin, std::move(seq), queue_);
  }
  std::pair<int, int> pointer() const {
    auto p = window_->pointer();
    return {p.x, p.y};
  }
  // Sends one message, waits until the input thread applied it, and returns what went to stderr.
  std::string send(InputChannelHandler& channel, const Bytes& bytes) {
    testing::internal::CaptureStderr();
    channel.on_message(bytes);
    queue_->flush();
    return testing::internal::GetCapturedStderr();
  }

  static std::unique_ptr<test::XvfbServer> xvfb_;
  std::unique_ptr<test::InputTestWindow> window_;
  std::shared_ptr<InputSimulator> sim_;
  std::shared_ptr<InputQueue> queue_;
};

std::unique_ptr<test::XvfbServer> InputChannels::xvfb_;

TEST_F(InputChannels, EachLabelKeepsItsOwnNumber) {
  auto control = channel("input-control");
  auto transient = channel("input-unreliable");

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
  auto first = channel("input-control", shared);
  auto second = channel("input-control", shared);
  EXPECT_EQ(send(first, input_packet(7, test::ev_mouse_move(0.1f, 0.1f))), "");
  EXPECT_NE(send(second, input_packet(7, test::ev_mouse_move(0.1f, 0.1f))), "");
  EXPECT_EQ(shared->load(), 7u);
}

TEST_F(InputChannels, BadPacketsAreLoggedAndDropped) {
  auto seq = make_input_sequence();
  auto control = channel("input-control", seq);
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
  auto host = channel("input-control", host_seq, InputChannelOrigin::Host);
  EXPECT_EQ(send(host, input_packet(50, test::ev_mouse_move(0.5f, 0.5f))), "");
  EXPECT_EQ(send(host, input_packet(3, test::ev_reset())), "");
  EXPECT_EQ(host_seq->load(), 3u);
}

TEST_F(InputChannels, ControlChannelLogsItsFirstMessagesAndEveryFiftieth) {
  auto control = channel("input-control");
  auto transient = channel("input-unreliable");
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

// Positions land on the rectangle the capture streams, as the capture picks it (an index past the
// list shows the last monitor), and follow it when the capture moves to another monitor.
TEST_F(InputChannels, InputLandsOnTheStreamedMonitor) {
  auto control = channel("input-control");
  const auto monitors = os::list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  struct Case {
    std::optional<uint32_t> streamed_index;  // nullopt: nothing captured yet
    float x, y;
    std::pair<int, int> lands;
  };
  const Case cases[] = {
      {std::nullopt, 0.5f, 0.5f, {640, 360}},  // the primary monitor
      {1, 0.5f, 0.5f, {1920, 410}},
      {1, 1.0f, 0.0f, {2559, 100}},
      {5, 0.0f, 0.0f, {1280, 100}},  // a stale or hostile index: the last monitor, as streamed
      {0, 1.0f, 0.0f, {1279, 0}},
  };
  uint32_t seq = 0;
  for (const Case& c : cases) {
    if (c.streamed_index) video::publish_target_monitor(*video::select_monitor(monitors, *c.streamed_index));
    EXPECT_EQ(send(control, input_packet(++seq, test::ev_mouse_move(c.x, c.y))), "");
    EXPECT_EQ(pointer(), c.lands) << "index " << c.streamed_index.value_or(99);
  }
}

// One session's channel closing (a replaced session, the host's throwaway offer) leaves the keys
// and buttons of the others as they are; each releases its own.
TEST_F(InputChannels, ClosingAChannelReleasesOnlyWhatItPressed) {
  for (const char* label : {"input-control", "input-unreliable"}) {
    SCOPED_TRACE(label);
    auto active = channel(label);
    send(active, input_packet(1, test::ev_key(true, 0x10)));
    send(active, input_packet(2, test::ev_key(true, 0x41)));
    send(active, input_packet(3, test::ev_mouse_button(true, 1, 0.5f, 0.5f)));
    ASSERT_EQ(window_->keys_down().size(), 2u);
    ASSERT_TRUE(window_->pointer().mask & Button1Mask);
    {
      auto other = channel(label);  // pressed Control, let go of Shift it did not press
      send(other, input_packet(1, test::ev_key(true, 0x11)));
      send(other, input_packet(2, test::ev_key(false, 0x11)));
      auto idle = channel(label, make_input_sequence(), InputChannelOrigin::Host);  // pressed nothing
      testing::internal::CaptureStdout();
      idle.on_close();
      other.on_close();
      queue_->flush();
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                std::string("[") + label + "] DataChannel closed, resetting input state to prevent stuck keys.\n[" +
                    label + "] DataChannel closed, resetting input state to prevent stuck keys.\n");
      EXPECT_EQ(window_->keys_down().size(), 2u);
      EXPECT_TRUE(window_->pointer().mask & Button1Mask);
    }
    testing::internal::CaptureStdout();
    active.on_close();
    queue_->flush();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(window_->keys_down().empty());
    EXPECT_FALSE(window_->pointer().mask & Button1Mask);
  }
  // A channel dropped without a close still lets go of its keys.
  {
    auto gone = channel("input-control");
    send(gone, input_packet(1, test::ev_key(true, 0x41)));
    ASSERT_EQ(window_->keys_down().size(), 1u);
  }
  queue_->flush();
  EXPECT_TRUE(window_->keys_down().empty());
}

class PageCommand : public InputChannels {
 protected:
  // Runs the command to its end; returns what it wrote to stderr.
  std::string command(const Bytes& bytes, RemoteInputSequences& numbers, InputQueue& queue,
                      CommandOutcome* outcome = nullptr) {
    boost::asio::io_context io;
    CommandOutcome out;
    testing::internal::CaptureStderr();
    boost::asio::co_spawn(io, handle_remote_input_packet(bytes, numbers, queue, owner_),
                          [&](std::exception_ptr e, CommandOutcome o) {
                            EXPECT_FALSE(e);
                            out = std::move(o);
                          });
    io.run();
    std::string err = testing::internal::GetCapturedStderr();
    if (outcome) {
      *outcome = out;
    } else {
      EXPECT_TRUE(out.ok) << out.error;
      EXPECT_TRUE(out.value.is_null());
    }
    return err;
  }
  InputOwner owner_ = new_input_owner();
};

TEST_F(PageCommand, NumbersEachStreamOfThePage) {
  RemoteInputSequences numbers;
  auto run = [&](const Bytes& bytes) { return command(bytes, numbers, *queue_); };
  EXPECT_EQ(run(input_packet(0, test::ev_mouse_move(0.25f, 0.25f))),
            "[security] 封包遭拒（重放防護）: 網路連線錯誤: 重放攻擊防禦：序號未遞增或過期 (收到: 0, 當前最新: 0)\n");
  EXPECT_EQ(run(input_packet(1, test::ev_mouse_move(0.25f, 0.25f))), "");
  EXPECT_EQ(pointer(), std::make_pair(320, 180));
  for (uint32_t seq = 2; seq <= 30; ++seq) EXPECT_EQ(run(input_packet(seq, test::ev_mouse_move(0.5f, 0.5f))), "");

  // The first click after thirty moves is the reliable stream's first packet.
  EXPECT_EQ(run(input_packet(1, test::ev_mouse_button(true, 1, 0.5f, 0.5f))), "");
  EXPECT_TRUE(window_->pointer().mask & Button1Mask);
  EXPECT_EQ(run(input_packet(2, test::ev_mouse_button(false, 1, 0.5f, 0.5f))), "");
  EXPECT_FALSE(window_->pointer().mask & Button1Mask);

  EXPECT_EQ(run(Bytes(5, 1)), "[input] 反序列化失敗: NetworkError(\"安全輸入封包長度不足\")\n");
  EXPECT_EQ(run(input_packet(1000, test::ev_key(true, 0x10))), "");
  EXPECT_EQ(run(input_packet(5, test::ev_reset())), "");  // stored although lower
  EXPECT_FALSE(window_->key_down(XK_Shift_L));
  EXPECT_EQ(run(input_packet(6, test::ev_key(true, 0x41))), "");
  EXPECT_EQ(run(input_packet(7, test::ev_key(false, 0x41))), "");
  EXPECT_EQ(numbers.reliable.load(), 7u);
  EXPECT_EQ(numbers.transient.load(), 30u);

}

// A new offline pairing starts with a reset numbered 0: both streams start again, so its first
// moves, keys and clicks are not taken for replays of the last pairing's.
TEST_F(PageCommand, ResetNumberedZeroStartsANewPairing) {
  RemoteInputSequences numbers;
  auto run = [&](const Bytes& bytes) { return command(bytes, numbers, *queue_); };
  for (uint32_t seq = 1; seq <= 300; ++seq) run(input_packet(seq, test::ev_mouse_move(0.5f, 0.5f)));
  for (uint32_t seq = 1; seq <= 200; ++seq) run(input_packet(seq, test::ev_key(seq % 2 == 1, 0x41)));
  ASSERT_EQ(numbers.transient.load(), 300u);
  ASSERT_EQ(numbers.reliable.load(), 200u);

  EXPECT_EQ(run(input_packet(0, test::ev_reset())), "");
  EXPECT_EQ(numbers.transient.load(), 0u);
  EXPECT_EQ(numbers.reliable.load(), 0u);
  EXPECT_EQ(run(input_packet(1, test::ev_mouse_move(0.25f, 0.25f))), "");
  EXPECT_EQ(pointer(), std::make_pair(320, 180));
  EXPECT_EQ(run(input_packet(1, test::ev_mouse_button(true, 1, 0.25f, 0.25f))), "");
  EXPECT_TRUE(window_->pointer().mask & Button1Mask);
  EXPECT_EQ(run(input_packet(2, test::ev_mouse_button(false, 1, 0.25f, 0.25f))), "");

  // A reset with another number keeps to the plain rule: only its own stream takes the number.
  run(input_packet(9, test::ev_mouse_move(0.5f, 0.5f)));
  EXPECT_EQ(run(input_packet(40, test::ev_reset())), "");
  EXPECT_EQ(numbers.reliable.load(), 40u);
  EXPECT_EQ(numbers.transient.load(), 9u);
}

TEST_F(PageCommand, ReportsAFailureToApply) {
  auto broken = std::make_shared<InputSimulator>(
      []() -> Result<std::unique_ptr<os::InputBackend>> { return CoreError::system("no display"); }, nullptr);
  InputQueue queue(broken);
  RemoteInputSequences numbers;
  CommandOutcome out;
  command(input_packet(1, test::ev_key(true, 0x41)), numbers, queue, &out);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "系統層級錯誤: 無法建立 CGEventSource");
  EXPECT_EQ(numbers.reliable.load(), 1u);  // the packet itself was accepted
}

TEST_F(PageCommand, OnTheProcessWideQueue) {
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
  InputSimulator::shared()->release_all();
  EXPECT_FALSE(window_->pointer().mask & Button3Mask);
}

class TypedText : public InputChannels {
 protected:
  void SetUp() override {
    video::clear_target_monitor();
    client_ = std::make_unique<test::X11TextClient>(xvfb_->display());
    sim_ = std::make_shared<InputSimulator>([] { return os::InputBackend::create(); },
                                            [] { return os::KeyboardTyper::create(); });
    queue_ = std::make_shared<InputQueue>(sim_);
    pointer_dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(pointer_dpy_, nullptr);
  }
  void TearDown() override {
    InputChannels::TearDown();
    if (pointer_dpy_) XCloseDisplay(pointer_dpy_);
  }
  std::pair<int, int> pointer_at() const {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(pointer_dpy_, DefaultRootWindow(pointer_dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  std::unique_ptr<test::X11TextClient> client_;
  Display* pointer_dpy_ = nullptr;
};

TEST_F(TypedText, ArrivesWholeInAnXClient) {
  auto control = channel("input-control");
  // Each text needs spare keys never mapped before: the first in a client that has not read its
  // keymap yet, the others in one that has and must follow the change.
  const std::string texts[] = {"жx", "héllo€😀\n", "ñß→x", "Ωπ✓", "ĉĝĥ!", "ŵŷž."};
  uint32_t seq = 0;
  for (const std::string& text : texts) {
    client_->clear();
    EXPECT_EQ(send(control, input_packet(++seq, test::ev_text(text))), "");
    std::string expected = text;
    if (expected.back() == '\n') expected.back() = '\r';
    EXPECT_TRUE(client_->wait_for_text(expected)) << "sent " << text << ", got " << client_->text();
  }

  // Longer than one chunk, with a surrogate pair at the chunk boundary.
  client_->clear();
  const std::string text = "abcdefghijklmnopqrs😀é, 中文 and more";
  EXPECT_EQ(send(control, input_packet(21, test::ev_text(text))), "");
  EXPECT_TRUE(client_->wait_for_text(text)) << client_->text();

  // Shift held by the controller does not stick after the channel's close.
  EXPECT_EQ(send(control, input_packet(22, test::ev_key(true, 0x10))), "");
  control.on_close();
  client_->clear();
  auto next = channel("input-control");
  EXPECT_EQ(send(next, input_packet(23, test::ev_key(true, 0x41))), "");
  EXPECT_EQ(send(next, input_packet(24, test::ev_key(false, 0x41))), "");
  EXPECT_TRUE(client_->wait_for_text("a")) << client_->text();
}

// A pointer move sent after a long text goes ahead of the typing; a key sent after it waits, so
// the text and the keys keep their order.
TEST_F(TypedText, LongTextDoesNotHoldUpThePointer) {
  auto control = channel("input-control");
  auto transient = channel("input-unreliable");
  std::string cjk;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 200; ++cp) {  // 200 distinct characters, none on the keymap
    cjk += static_cast<char>(0xE0 | (cp >> 12));
    cjk += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    cjk += static_cast<char>(0x80 | (cp & 0x3F));
  }
  video::publish_target_monitor(os::list_monitors().at(0));
  control.on_message(input_packet(1, test::ev_text(cjk)));
  control.on_message(input_packet(2, test::ev_key(true, 0x0D)));
  control.on_message(input_packet(3, test::ev_key(false, 0x0D)));
  transient.on_message(input_packet(1, test::ev_mouse_move(0.25f, 0.5f)));

  // Wait for the pointer, then look at how far the text is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pointer_at() != std::make_pair(320, 360) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(pointer_at(), std::make_pair(320, 360));
  const std::string typed_when_moved = client_->text();
  EXPECT_LT(typed_when_moved.size(), cjk.size()) << "the move waited for the whole text";

  EXPECT_TRUE(client_->wait_for_text(cjk + "\r", std::chrono::seconds(90))) << client_->text().size();
  queue_->flush();
}

}  // namespace
}  // namespace zvr::input
