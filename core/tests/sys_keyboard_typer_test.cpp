// The X11 typer against a real Xvfb and a real focused X client.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "os/keyboard_typer.h"
#include "support/sys_x11_text_client.h"
#include "support/xvfb.h"

namespace zvr {
namespace {

class KeyboardTyperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::XvfbServer("640x480x24");
    xvfb_->make_current();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    client_ = std::make_unique<test::X11TextClient>(xvfb_->display());
    auto typer = os::KeyboardTyper::create();
    ASSERT_TRUE(typer.ok()) << typer.error().message();
    typer_ = std::move(typer).value();
  }

  static test::XvfbServer* xvfb_;
  std::unique_ptr<test::X11TextClient> client_;
  std::unique_ptr<os::KeyboardTyper> typer_;
};
test::XvfbServer* KeyboardTyperTest::xvfb_ = nullptr;

TEST_F(KeyboardTyperTest, TypesEveryCodePointWholeAndInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // what the client's lookup gives (line feed types Return: "\r")
  };
  // More distinct characters off the keymap than there are spare keycodes, repeated, so spare keys
  // are reassigned while earlier ones are still being read.
  std::string many;
  for (char32_t cp = 0x3B1; cp < 0x3B1 + 24; ++cp) {
    std::string c;
    c += static_cast<char>(0xC0 | (cp >> 6));
    c += static_cast<char>(0x80 | (cp & 0x3F));
    many += c;
  }
  many += many;
  const Case cases[] = {
      {"ascii with shifted symbols", "Hello, World! ~{}|:\"<>?", "Hello, World! ~{}|:\"<>?"},
      {"quote backslash accent emoji", "pa\"ss\\w\xC3\xB6rd\xF0\x9F\x98\x80", "pa\"ss\\w\xC3\xB6rd\xF0\x9F\x98\x80"},
      {"decomposed accent stays two code points", "e\xCC\x81", "e\xCC\x81"},
      {"line feed and tab", "a\tb\nc", "a\tb\rc"},
      {"many characters off the keymap", many, many},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->clear();
    ASSERT_TRUE(typer_->type_text(c.text).ok());
    EXPECT_TRUE(client_->wait_for_text(c.expected)) << "got: " << client_->text();
  }
}

TEST_F(KeyboardTyperTest, CapsLockAndHeldShiftDoNotChangeTheText) {
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  struct Case {
    const char* name;
    bool caps_lock;
    bool shift_held;
  };
  for (const Case& c : {Case{"caps lock", true, false}, Case{"shift held", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    client_->clear();
    if (c.caps_lock) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
    if (c.shift_held) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XSync(dpy, False);
    ASSERT_TRUE(typer_->type_text("aB1!\xC3\xB6").ok());
    EXPECT_TRUE(client_->wait_for_text("aB1!\xC3\xB6")) << client_->text();
    // The user's state is back as it was.
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    EXPECT_EQ((state.locked_mods & LockMask) != 0, c.caps_lock);
    char keys[32] = {0};
    XQueryKeymap(dpy, keys);
    EXPECT_EQ((keys[shift / 8] & (1 << (shift % 8))) != 0, c.shift_held);
    XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
    XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
}

// Sets the server's layouts with setxkbmap, as a user's desktop does; true when it succeeded.
bool set_layouts(const std::string& display, const char* layouts) {
  const char* argv[] = {"setxkbmap", "-display", display.c_str(), "-layout", layouts, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "setxkbmap", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(KeyboardTyperTest, SecondLayoutGroupLockedTypesTheRightCharacters) {
  ASSERT_TRUE(set_layouts(xvfb_->display(), "us,ru")) << "setxkbmap (x11-xkb-utils) failed";
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  XkbLockGroup(dpy, XkbUseCoreKbd, XkbGroup2Index);
  XSync(dpy, False);
  auto typer = os::KeyboardTyper::create();  // one that sees the new map
  ASSERT_TRUE(typer.ok());
  // Latin letters (first group), Cyrillic ones (second group only), digits and shifted symbols.
  const std::string text = "Login: aZ \xD1\x84\xD0\xAB 42!";
  client_->clear();
  ASSERT_TRUE((*typer)->type_text(text).ok());
  EXPECT_TRUE(client_->wait_for_text(text)) << "got: " << client_->text();
  ASSERT_TRUE((*typer)->press_return().ok());
  EXPECT_TRUE(client_->wait_for_text(text + "\r")) << "got: " << client_->text();
  XkbStateRec state{};
  XkbGetState(dpy, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.locked_group, XkbGroup2Index);  // the user's layout is back
  XkbLockGroup(dpy, XkbUseCoreKbd, XkbGroup1Index);
  XCloseDisplay(dpy);
  EXPECT_TRUE(set_layouts(xvfb_->display(), "us"));
}

// Keycodes that carry a keysym on the server.
int mapped_keycodes(Display* dpy) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  int n = 0;
  for (int k = 0; k <= max - min; ++k) {
    for (int j = 0; j < per; ++j) {
      if (map[k * per + j] != NoSymbol) {
        ++n;
        break;
      }
    }
  }
  XFree(map);
  return n;
}

TEST_F(KeyboardTyperTest, LaterTyperReusesTheSpareKeys) {
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  std::string greek;
  for (char32_t cp = 0x3B1; cp < 0x3B1 + 20; ++cp) {
    greek += static_cast<char>(0xC0 | (cp >> 6));
    greek += static_cast<char>(0x80 | (cp & 0x3F));
  }
  ASSERT_TRUE(typer_->type_text(greek).ok());
  ASSERT_TRUE(client_->wait_for_text(greek)) << client_->text();
  int after_first = mapped_keycodes(dpy);
  for (int round = 0; round < 3; ++round) {
    client_->clear();
    auto typer = os::KeyboardTyper::create();  // a new connection with its own copy of the map
    ASSERT_TRUE(typer.ok());
    ASSERT_TRUE((*typer)->type_text("\xC3\xB6" + greek).ok());
    EXPECT_TRUE(client_->wait_for_text("\xC3\xB6" + greek)) << client_->text();
  }
  EXPECT_EQ(mapped_keycodes(dpy), after_first);  // no keycode taken beyond the spare set
  XCloseDisplay(dpy);
}

TEST_F(KeyboardTyperTest, PressReturnSendsReturnKey) {
  ASSERT_TRUE(typer_->type_text("x").ok());
  ASSERT_TRUE(typer_->press_return().ok());
  ASSERT_TRUE(client_->wait_for_text("x\r")) << client_->text();
  auto presses = client_->presses();
  EXPECT_EQ(presses.back().keysym, static_cast<unsigned long>(XK_Return));
}

TEST_F(KeyboardTyperTest, RefusesUntypableTextBeforeTypingAnything) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"invalid UTF-8", std::string("ab\xFF") + "cd", "text is not valid UTF-8"},
      {"NUL", std::string("ab\0cd", 5), "cannot type control character U+0000"},
      {"escape", "ab\x1B" "cd", "cannot type control character U+001B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = typer_->type_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Nothing of the refused texts arrived: the next text is the first the client sees.
  ASSERT_TRUE(typer_->type_text("ok").ok());
  EXPECT_TRUE(client_->wait_for_text("ok")) << client_->text();
}

TEST_F(KeyboardTyperTest, ConcurrentTextsNeverInterleave) {
  auto other = os::KeyboardTyper::create();
  ASSERT_TRUE(other.ok());
  const std::string a(40, 'a'), b = "\xC3\xB6\xC3\xB6\xC3\xB6\xC3\xB6\xC3\xB6\xC3\xB6\xC3\xB6\xC3\xB6";
  std::thread t1([&] { EXPECT_TRUE(typer_->type_text(a).ok()); });
  std::thread t2([&] { EXPECT_TRUE((*other)->type_text(b).ok()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(client_->wait_until([&](const std::string& t) { return t.size() == a.size() + b.size(); }))
      << client_->text();
  std::string t = client_->text();
  EXPECT_TRUE(t == a + b || t == b + a) << t;
}

// New spare keys in a client that has already read its keymap (the second text here) must type
// what they carry, in a fresh typer on a fresh server as each remote login has it. Clients were
// seen to keep their old map through the change now and then, so several rounds are typed.
TEST(KeyboardTyperFreshServer, NewSpareKeysReachAClientThatReadItsKeymap) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    test::XvfbServer xvfb("640x480x24");
    xvfb.make_current();
    test::X11TextClient client(xvfb.display());
    auto typer = os::KeyboardTyper::create();
    ASSERT_TRUE(typer.ok()) << typer.error().message();
    ASSERT_TRUE((*typer)->type_text("\xD0\xB6x").ok());  // "жx": the client reads its keymap
    ASSERT_TRUE(client.wait_for_text("\xD0\xB6x")) << client.text();
    client.clear();
    const std::string text = "h\xC3\xA9llo\xE2\x82\xAC\xF0\x9F\x98\x80\n";  // "héllo€😀" and Return
    ASSERT_TRUE((*typer)->type_text(text).ok());
    EXPECT_TRUE(client.wait_for_text("h\xC3\xA9llo\xE2\x82\xAC\xF0\x9F\x98\x80\r")) << client.text();
  }
}

TEST(KeyboardTyperNoDisplay, CreateFailsWithoutDisplay) {
  ::setenv("DISPLAY", ":4099", 1);
  auto typer = os::KeyboardTyper::create();
  ASSERT_FALSE(typer.ok());
  EXPECT_EQ(typer.error().message(), "cannot open the X display");
}

}  // namespace
}  // namespace zvr
