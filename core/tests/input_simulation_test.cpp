// Input simulation on a real X server: a 2560x720 Xvfb split into two monitors,
// L = 1280x720+0+0 (index 0) and R = 1280x620+1280+100 (index 1).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "input/input_simulator.h"
#include "input/remote_input.h"
#include "os/monitors.h"
#include "support/input_x11_client.h"
#include "support/input_xvfb.h"

// Last: X's macros (None...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace zvr::input {
namespace {

// Stands in for the keyboard typer so tests can read back exactly which chunks the simulator
// handed over, one vector entry per type_text call.
class RecordingTyper : public os::KeyboardTyper {
 public:
  // The vector is shared with the fixture, so the chunks stay readable after the simulator, which
  // owns the typer, has taken it.
  explicit RecordingTyper(std::shared_ptr<std::vector<std::string>> chunks) : chunks_(std::move(chunks)) {}
  Result<void> type_text(std::string_view utf8) override {
    chunks_->emplace_back(utf8);
    return {};
  }
  // Succeeds and records nothing, so only type_text calls show up in the chunk list.
  Result<void> press_return() override { return {}; }

 private:
  std::shared_ptr<std::vector<std::string>> chunks_;
};

// Runs the simulator against the suite's shared Xvfb, using a test window that reports the
// pointer, held keys, button presses and typed text. Time and the streamed monitor come from
// fixture fields that the tests set directly.
class InputSimulation : public ::testing::Test {
 protected:
  // One server serves the whole suite; each test gets a fresh window and simulator in SetUp.
  static void SetUpTestSuite() { xvfb_ = test::start_two_monitor_xvfb(); }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    window_ = std::make_unique<test::InputTestWindow>(xvfb_->display());
    InputSimulatorOptions options;
    // The simulator reads the clock and the streamed monitor through these callbacks, so changing
    // now_ms_ or streamed_ between events changes what the next event sees.
    options.now_ms = [this] { return now_ms_; };
    options.streamed_monitor = [this] { return streamed_; };
    // The backend factory builds the real X input backend; the typer factory gives every typer the
    // same shared chunk vector.
    sim_ = std::make_unique<InputSimulator>([] { return os::InputBackend::create(); },
                                            [chunks = typed_] { return Result<std::unique_ptr<os::KeyboardTyper>>(std::make_unique<RecordingTyper>(chunks)); },
                                            options);
  }
  void TearDown() override {
    // Lets go of anything a test left held, since the server outlives the test and a stuck key or
    // button would leak into the next one.
    if (sim_) sim_->release_all();
  }

  // What the capture does when it starts streaming the monitor at `index`.
  void stream(uint32_t index) {
    auto monitors = os::list_monitors();
    const os::MonitorInfo* m = video::select_monitor(monitors, index);
    // An ASSERT inside a helper ends only the helper; the calling test keeps running but is marked
    // failed.
    ASSERT_NE(m, nullptr);
    // From here on, streamed_monitor returns this rectangle; for example, index 1 gives {1280,
    // 100, 1280, 620}.
    streamed_ = video::MonitorRect{m->x, m->y, m->width, m->height};
  }
  // When a monitor is given, the streamed rectangle is switched before the event; without one, the
  // last streamed monitor stays the target.
  void run(InputEvent::Kind kind, std::optional<uint32_t> monitor = std::nullopt) {
    if (monitor) stream(*monitor);
    // Every event must return ok, including those with non-finite positions that are expected to
    // be dropped.
    auto r = sim_->simulate(InputEvent{std::move(kind)});
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }
  std::pair<int, int> pointer() const {
    auto p = window_->pointer();
    return {p.x, p.y};
  }

  static std::unique_ptr<test::XvfbServer> xvfb_;
  std::unique_ptr<test::InputTestWindow> window_;
  std::unique_ptr<InputSimulator> sim_;
  std::shared_ptr<std::vector<std::string>> typed_ = std::make_shared<std::vector<std::string>>();
  // A fixed start time that tests advance to control the gaps the click counter sees.
  uint64_t now_ms_ = 1'765'600'000'000ULL;
  // Stays empty until stream() runs; the first move in PointerLandsWhereTheMappingSays relies on
  // this to land on the primary monitor.
  std::optional<video::MonitorRect> streamed_;
};

std::unique_ptr<test::XvfbServer> InputSimulation::xvfb_;

TEST_F(InputSimulation, MonitorsAreTheTwoHalves) {
  auto monitors = os::list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  // R starts at x 1280 and y 100, so every mapping on it has those offsets added.
  EXPECT_EQ(monitors[1].x, 1280);
  EXPECT_EQ(monitors[1].y, 100);
}

// Normalized coordinates map onto the streamed monitor. For example, on R, 0.5,0.5 gives 1280 +
// 0.5·1280 = 1920 and 100 + 0.5·620 = 410. A value of 1.0 maps to width − 1.
TEST_F(InputSimulation, PointerLandsWhereTheMappingSays) {
  struct Case {
    std::optional<uint32_t> monitor;  // the index the capture streams; nullopt: unchanged
    float x, y;
    int px, py;
  };
  // Nothing streamed yet: the primary monitor.
  run(event::MouseMove{0.5f, 0.5f});
  EXPECT_EQ(pointer(), std::make_pair(640, 360));
  // Cases run in order, so an entry with no monitor inherits the one streamed by the entry before
  // it.
  const std::vector<Case> cases = {
      {0, 0.5f, 0.5f, 640, 360},
      {0, 0.0f, 0.0f, 0, 0},
      {0, 1.0f, 1.0f, 1279, 719},   // the last pixel, not the neighbour's first
      {0, 1.5f, -0.2f, 1279, 0},    // clamped
      {1, 0.0f, 0.0f, 1280, 100},
      {1, 0.5f, 0.5f, 1920, 410},
      {1, 1.0f, 1.0f, 2559, 719},
      {std::nullopt, 0.25f, 0.0f, 1600, 100},  // the streamed monitor stays the target
      {9, 0.5f, 0.5f, 1920, 410},              // past the list: the last monitor, as streamed
      {0, 0.5f, 0.5f, 640, 360},
  };
  for (const auto& c : cases) {
    run(event::MouseMove{c.x, c.y}, c.monitor);
    EXPECT_EQ(pointer(), std::make_pair(c.px, c.py)) << c.x << "," << c.y << " on " << c.monitor.value_or(99);
  }
}

TEST_F(InputSimulation, RelativeMovesNonFiniteAndPen) {
  run(event::MouseMove{0.9f, 0.5f}, 0);
  // 0.9 + 0.2 would be 1.1; the cursor is clamped to 1.0, which is pixel 1279 on L.
  run(event::MouseRelativeMove{0.2f, 0.0f});
  EXPECT_EQ(pointer(), std::make_pair(1279, 360));
  EXPECT_FLOAT_EQ(sim_->state().cursor_x, 1.0f);

  // Non-finite positions are dropped: nothing moves, the cursor keeps its value.
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    // Each bad value is tried in every position of every move kind, and none of them may disturb
    // the pointer or the stored cursor.
    run(event::MouseMove{bad, 0.1f});
    run(event::MouseRelativeMove{0.0f, bad});
    run(event::PenMove{0.1f, bad, 100, 0, 0});
    EXPECT_EQ(pointer(), std::make_pair(1279, 360));
    EXPECT_FLOAT_EQ(sim_->state().cursor_x, 1.0f);
  }

  // A pen position is taken as it comes, even outside 0..1.
  run(event::PenMove{0.25f, 0.5f, 30000, 90, -45}, 1);
  // On R, 0.25 gives 1280 + 320 = 1600 and 0.5 gives 100 + 310 = 410.
  EXPECT_EQ(pointer(), std::make_pair(1600, 410));
  run(event::PenMove{-0.5f, 1.2f, 0, 0, 0}, 0);
  // The stored cursor keeps the raw pen values, unlike the relative mouse move above, which was
  // clamped to 1.0.
  EXPECT_FLOAT_EQ(sim_->state().cursor_x, -0.5f);
  EXPECT_FLOAT_EQ(sim_->state().cursor_y, 1.2f);
  EXPECT_EQ(pointer(), std::make_pair(0, 719));  // the server keeps the pointer on the screen
}

// Presses move the pointer to their own position first: the left down at 0.5 lands at 640, the
// move to 0.6 drags to 768, and the up at 0.75 releases at 960.
TEST_F(InputSimulation, ButtonsDragAndRelease) {
  run(event::MouseMove{0.1f, 0.1f}, 0);
  run(event::MouseDown{MouseButton::Left, 0.5f, 0.5f});
  EXPECT_EQ(pointer(), std::make_pair(640, 360));
  EXPECT_TRUE(window_->pointer().mask & Button1Mask);
  run(event::MouseMove{0.6f, 0.5f});
  EXPECT_TRUE(sim_->state().left_down);
  EXPECT_TRUE(window_->pointer().mask & Button1Mask);
  EXPECT_EQ(pointer(), std::make_pair(768, 360));
  run(event::MouseUp{MouseButton::Left, 0.75f, 0.5f});
  EXPECT_EQ(pointer(), std::make_pair(960, 360));
  EXPECT_FALSE(window_->pointer().mask & Button1Mask);

  run(event::MouseDown{MouseButton::Right, 0.5f, 0.5f});
  EXPECT_TRUE(window_->pointer().mask & Button3Mask);
  run(event::MouseUp{MouseButton::Right, 0.5f, 0.5f});
  run(event::MouseDown{MouseButton::Middle, 0.5f, 0.5f});
  EXPECT_TRUE(window_->pointer().mask & Button2Mask);
  EXPECT_FALSE(sim_->state().right_down);

  // A release without a usable position still releases, where the pointer is.
  run(event::MouseUp{MouseButton::Middle, NAN, 0.5f});
  // No button mask is left, so the middle button went up at 640,360 instead of being dropped along
  // with the bad position.
  EXPECT_EQ(window_->pointer().mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
  EXPECT_EQ(pointer(), std::make_pair(640, 360));
  // Button events reach the window asynchronously, so the test waits for all three presses before
  // comparing their order: left 1, right 3, middle 2.
  ASSERT_TRUE(window_->wait_for([&] { return window_->button_presses().size() >= 3; }));
  EXPECT_EQ(window_->button_presses(), (std::vector<unsigned>{1, 3, 2}));
}

// The cases expect a press within 500 ms and within 8 pixels on each axis of the last press to
// raise the count, which goes from 3 back to 1. A gap of 501 ms or a 9-pixel step starts over at
// 1.
TEST_F(InputSimulation, ClickCounting) {
  struct Press {
    uint64_t after_ms;
    int px, py;
    uint64_t count;
  };
  // Pixel positions on monitor L (1280x720).
  const std::vector<Press> presses = {
      {0, 100, 100, 1},   {300, 105, 100, 2}, {300, 105, 100, 3}, {300, 105, 100, 1},
      {501, 105, 100, 1}, {500, 113, 92, 2},  {100, 122, 92, 1},  {100, 122, 83, 1},
      {100, 122, 83, 2},
  };
  // Streams monitor L so the pixel positions below map with no offset.
  run(event::MouseMove{0.0f, 0.0f}, 0);
  for (const auto& p : presses) {
    now_ms_ += p.after_ms;
    // Aims at pixel centres so rounding cannot move a press into a neighbouring pixel; for
    // example, 105 becomes 105.5 / 1280.
    float x = (p.px + 0.5f) / 1280.0f, y = (p.py + 0.5f) / 720.0f;
    run(event::MouseDown{MouseButton::Left, x, y});
    EXPECT_EQ(sim_->state().click_state, p.count) << "press at " << p.px << "," << p.py;
    run(event::MouseUp{MouseButton::Left, x, y});
    EXPECT_EQ(sim_->state().click_state, p.count);  // an up carries the last press's count
  }
  // Right presses are not counted.
  run(event::MouseDown{MouseButton::Right, 0.1f, 0.1f});
  run(event::MouseUp{MouseButton::Right, 0.1f, 0.1f});
  // Stays at 2, the count of the last left press.
  EXPECT_EQ(sim_->state().click_state, 2u);
}

TEST_F(InputSimulation, ShiftAGivesCapitalA) {
  // Shift is held across the first A, so the window is expected to see A, then a and 1 once Shift
  // is up.
  run(event::KeyDown{0x10, 0});
  run(event::KeyDown{0x41, 1});
  run(event::KeyUp{0x41, 1});
  run(event::KeyUp{0x10, 0});
  run(event::KeyDown{0x41, 0});
  run(event::KeyUp{0x41, 0});
  run(event::KeyDown{0x31, 0});
  run(event::KeyUp{0x31, 0});
  // Key events arrive asynchronously, so the test waits for three characters before checking the
  // text.
  ASSERT_TRUE(window_->wait_for([&] { return window_->text().size() >= 3; }));
  EXPECT_EQ(window_->text(), "Aa1");
  // Every key pressed here was also released, so nothing may stay held.
  EXPECT_TRUE(window_->keys_down().empty());
}

// Each browser virtual-key code must press, then release, its matching X keysym; codes with no
// mapping must press nothing.
TEST_F(InputSimulation, BrowserKeysMapToTheirKeysOrAreDropped) {
  struct Key {
    uint16_t vk;
    KeySym sym;
  };
  std::vector<Key> keys = {
      {0x08, XK_BackSpace}, {0x09, XK_Tab},       {0x0D, XK_Return},     {0x10, XK_Shift_L},
      {0x11, XK_Control_L}, {0x12, XK_Alt_L},     {0x13, XK_Pause},      {0x1B, XK_Escape},
      {0x20, XK_space},     {0x21, XK_Prior},     {0x22, XK_Next},       {0x23, XK_End},
      {0x24, XK_Home},      {0x25, XK_Left},      {0x26, XK_Up},         {0x27, XK_Right},
      {0x28, XK_Down},      {0x2D, XK_Insert},    {0x2E, XK_Delete},     {0x5B, XK_Super_L},
      {0x5C, XK_Super_R},   {0x5D, XK_Menu},      {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},
      {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide}, {0xBA, XK_semicolon},
      {0xBB, XK_equal},     {0xBC, XK_comma},     {0xBD, XK_minus},      {0xBE, XK_period},
      {0xBF, XK_slash},     {0xC0, XK_grave},     {0xDB, XK_bracketleft}, {0xDC, XK_backslash},
      {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},
  };
  // 0x70..0x7B map to F1..F12.
  for (uint16_t i = 0; i < 12; ++i) keys.push_back({static_cast<uint16_t>(0x70 + i), static_cast<KeySym>(XK_F1 + i)});
  // 0x60..0x69 map to keypad 0..9.
  for (uint16_t i = 0; i < 10; ++i) keys.push_back({static_cast<uint16_t>(0x60 + i), static_cast<KeySym>(XK_KP_0 + i)});
  for (const auto& k : keys) {
    run(event::KeyDown{k.vk, 0});
    EXPECT_TRUE(window_->key_down(k.sym)) << std::hex << k.vk;
    run(event::KeyUp{k.vk, 0});
    EXPECT_FALSE(window_->key_down(k.sym)) << std::hex << k.vk;
  }
  // Codes with no key of their own are dropped, never posted as raw key codes.
  for (uint16_t vk : {0x00, 0x07, 0x0A, 0x3A, 0x5E, 0xFF, 0x1234, 0xFFFF}) {
    run(event::KeyDown{vk, 0});
    // Checked after each down, so a stray press is tied to its code in the failure message.
    EXPECT_TRUE(window_->keys_down().empty()) << std::hex << vk;
    run(event::KeyUp{vk, 0});
  }
  // Processes pending events so the check below sees everything the keys typed.
  window_->pump();
  // Any character outside this set, such as a letter, fails the test, and the whole text is
  // printed.
  EXPECT_EQ(window_->text().find_first_not_of("\b\t\r\x1b\x7f =,-./;`[\\]'*+"), std::string::npos) << window_->text();
}

// The cases expect 50 pixels of scroll per wheel click, as buttons 4 up, 5 down, 6 left and 7
// right. Remainders carry over per axis until the direction on that axis flips.
TEST_F(InputSimulation, WheelDirectionsAsButtons) {
  run(event::MouseMove{0.5f, 0.5f}, 0);
  struct Case {
    int16_t dx, dy;
    std::vector<unsigned> buttons;
  };
  // For example, 120 up gives two clicks and keeps 20; the next 30 brings that to 50 for one more
  // click.
  const std::vector<Case> cases = {
      {0, 120, {4, 4}},        // up; 20 pixels kept
      {0, 30, {4}},            // 20 + 30 completes a click
      {0, -50, {5}},           // down
      {0, -20, {}},            // kept
      {0, 40, {}},             // direction changed: the kept pixels are dropped, 40 kept
      {-100, 0, {7, 7}},       // right
      {60, 0, {6}},            // left
      {40, -60, {5, 6}},       // both axes, vertical first; 10 + 40 left pixels make a click
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    // Clears earlier presses so each case sees only its own buttons.
    window_->clear();
    run(event::MouseScroll{c.dx, c.dy});
    if (!c.buttons.empty()) {
      EXPECT_TRUE(window_->wait_for([&] { return window_->button_presses().size() >= c.buttons.size(); })) << c.dx << "," << c.dy;
    }
    // Pumps even when no buttons are expected, so a stray click would still show up.
    window_->pump();
    EXPECT_EQ(window_->button_presses(), c.buttons) << c.dx << "," << c.dy;
  }
  // Wheel buttons are pressed and released, never left held.
  EXPECT_EQ(window_->pointer().mask & (Button4Mask | Button5Mask), 0u);
}

TEST_F(InputSimulation, HeldKeysAndButtonsAreReleased) {
  // Runs the same scenario twice, releasing once through the API call and once through a
  // ResetState event; both must clear everything.
  for (bool by_reset : {false, true}) {
    run(event::MouseMove{0.5f, 0.5f}, 0);
    run(event::KeyDown{0x11, 0});
    run(event::KeyDown{0x10, 0});
    run(event::KeyDown{0x41, 0});
    run(event::KeyDown{0x24, 0});
    run(event::MouseDown{MouseButton::Left, 0.5f, 0.5f});
    run(event::MouseDown{MouseButton::Right, 0.5f, 0.5f});
    // Ctrl, Shift, A and Home are the four held keys; the two buttons are checked through the
    // pointer mask.
    ASSERT_EQ(window_->keys_down().size(), 4u);
    if (by_reset) {
      run(event::ResetState{});
    } else {
      sim_->release_all();
    }
    EXPECT_TRUE(window_->keys_down().empty()) << by_reset;
    EXPECT_EQ(window_->pointer().mask & (Button1Mask | Button3Mask | ShiftMask | ControlMask), 0u) << by_reset;
    EXPECT_FALSE(sim_->state().left_down);
    EXPECT_FALSE(sim_->state().right_down);
  }
  // With nothing held a reset still succeeds.
  run(event::ResetState{});
}

// Two controllers' channels on one host: each owner's release lifts only what it pressed and no
// one else still holds; a key-up from anyone ends the key for everyone.
TEST_F(InputSimulation, ReleasingAnOwnerLeavesTheOthersKeys) {
  // Each owner keeps its own record of what it pressed, which release_owner uses.
  const InputOwner a = new_input_owner(), b = new_input_owner();
  auto press = [&](InputOwner who, InputEvent::Kind kind) {
    auto r = sim_->simulate(InputEvent{std::move(kind)}, who);
    ASSERT_TRUE(r.ok()) << r.error().debug();
  };
  run(event::MouseMove{0.5f, 0.5f}, 0);
  press(a, event::KeyDown{0x10, 0});  // Shift, held by both
  press(b, event::KeyDown{0x10, 0});
  press(a, event::KeyDown{0x41, 0});
  press(a, event::MouseDown{MouseButton::Left, 0.5f, 0.5f});
  press(b, event::KeyDown{0x11, 0});
  press(b, event::MouseDown{MouseButton::Right, 0.5f, 0.5f});
  press(b, event::KeyDown{0x42, 0});
  press(a, event::KeyUp{0x42, 0});  // b's key let go by a: no longer b's to release
  // The three keys still down are Shift, A and Ctrl; B ended with a's key-up.
  ASSERT_EQ(window_->keys_down().size(), 3u);

  // Releases A and the left button; Shift stays down because b holds it too.
  sim_->release_owner(a);
  EXPECT_FALSE(window_->key_down(XK_a));
  EXPECT_TRUE(window_->key_down(XK_Shift_L));  // b still holds it
  EXPECT_TRUE(window_->key_down(XK_Control_L));
  EXPECT_EQ(window_->pointer().mask & (Button1Mask | Button3Mask), unsigned(Button3Mask));
  EXPECT_FALSE(sim_->state().left_down);
  EXPECT_TRUE(sim_->state().right_down);

  sim_->release_owner(a);  // twice: nothing more
  sim_->release_owner(new_input_owner());  // never pressed anything
  // Shift and Ctrl remain, both held by b.
  EXPECT_EQ(window_->keys_down().size(), 2u);

  sim_->release_owner(b);
  EXPECT_TRUE(window_->keys_down().empty());
  EXPECT_EQ(window_->pointer().mask & (Button1Mask | Button3Mask), 0u);
  EXPECT_FALSE(sim_->state().right_down);
}

// Text reaches the typer in chunks of at most 20 UTF-16 units: 45 letters become chunks of 20, 20
// and 5.
TEST_F(InputSimulation, TextIsTypedInChunks) {
  std::string text45;
  for (int i = 0; i < 45; ++i) text45 += static_cast<char>('a' + i % 26);
  run(event::TextInput{text45});
  ASSERT_EQ(typed_->size(), 3u);
  EXPECT_EQ((*typed_)[0], text45.substr(0, 20));
  EXPECT_EQ((*typed_)[1], text45.substr(20, 20));
  EXPECT_EQ((*typed_)[2], text45.substr(40));

  // 19 units and an emoji (two units): the pair is not split.
  typed_->clear();
  run(event::TextInput{std::string(19, 'x') + "😀é"});
  // 19 + 2 would make 21 units, so the emoji starts the second chunk together with é.
  ASSERT_EQ(typed_->size(), 2u);
  EXPECT_EQ((*typed_)[0], std::string(19, 'x'));
  EXPECT_EQ((*typed_)[1], "😀é");
}

// Characters that no key types are dropped before the text is cut, so the chunks fill up with what
// remains.
TEST_F(InputSimulation, TextLeavesOutOnlyWhatNoKeyTypes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chunks;
  };
  const std::string x19(19, 'x');
  // In the second case, the dropped \x02 takes no slot, so t becomes the twentieth unit of the
  // first chunk. When nothing is typeable, type_text is not called at all.
  const Case cases[] = {
      {"control character mid-chunk", "ab\x01" "cd\x1B" "e\x7F" "f", {"abcdef"}},
      {"control character at a chunk's end keeps the rest", x19 + "\x02" + "tail", {x19 + "t", "ail"}},
      {"C1 control and a broken sequence", "a\xC2\x85" "b\xFF" "c", {"abc"}},
      {"CRLF is one Return, lone CR and LF stay", "a\r\nb\rc\nd\r\r\n", {"a\rb\rc\nd\r\r"}},
      {"tab stays", "a\tb", {"a\tb"}},
      {"nothing typeable", "\x01\x02", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    typed_->clear();
    run(event::TextInput{c.text});
    EXPECT_EQ(*typed_, c.chunks);
  }
}

// Without a backend, events fail, but release_all must still be callable.
TEST(InputSimulationWithoutBackend, FailsWithTheSourceText) {
  // The typer factory is null, and the backend factory always returns an error.
  InputSimulator sim([]() -> Result<std::unique_ptr<os::InputBackend>> { return CoreError::system("no display"); },
                     nullptr);
  auto r = sim.simulate(InputEvent{event::MouseMove{0.5f, 0.5f}});
  ASSERT_FALSE(r.ok());
  // The expected text is a fixed one, not the factory's "no display" message.
  EXPECT_EQ(r.error().display(), "系統層級錯誤: 無法建立 CGEventSource");
  sim.release_all();  // nothing to release, no backend: no effect
}

}  // namespace
}  // namespace zvr::input
