// Input across a restart of the X server (same display name, a new server behind it): while it is
// gone every event fails instead of reporting success, and once it is back pointer, keys, resets
// and text reach the new server without a new simulator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "input/input_queue.h"
#include "input/input_simulator.h"
#include "support/input_xvfb.h"
#include "support/sys_x11_text_client.h"
#include "video/target_monitor.h"

// Last: X's macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace zvr::input {
namespace {

// The pointer as a client of the current server sees it.
std::pair<int, int> pointer_on(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {-1, -1};
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  return {rx, ry};
}

Result<void> apply(InputQueue& queue, InputEvent::Kind kind) {
  auto result = std::make_shared<Result<void>>();
  EXPECT_TRUE(queue.post(InputEvent{std::move(kind)}, kNoOwner, [result](Result<void> r) { *result = std::move(r); }));
  queue.flush();
  return *result;
}

TEST(InputDisplayRestart, InputRecoversWhenTheServerComesBack) {
  video::clear_target_monitor();
  test::RestartableXvfb xvfb;
  auto sim = std::make_shared<InputSimulator>([] { return os::InputBackend::create(); },
                                              [] { return os::KeyboardTyper::create(); });
  InputQueue queue(sim);

  ASSERT_TRUE(apply(queue, event::MouseMove{0.5f, 0.5f}).ok());
  EXPECT_EQ(pointer_on(xvfb.display()), std::make_pair(640, 360));
  ASSERT_TRUE(apply(queue, event::KeyDown{0x10, 0}).ok());
  ASSERT_TRUE(apply(queue, event::MouseDown{MouseButton::Left, 0.5f, 0.5f}).ok());

  xvfb.stop();
  struct Case {
    const char* name;
    InputEvent::Kind kind;
  };
  const Case while_gone[] = {
      {"move", event::MouseMove{0.25f, 0.25f}},
      {"key", event::KeyDown{0x41, 0}},
      {"reset", event::ResetState{}},
  };
  for (const Case& c : while_gone) {
    auto r = apply(queue, c.kind);
    EXPECT_FALSE(r.ok()) << c.name << ": reported as applied on a server that is gone";
  }

  xvfb.start();
  ASSERT_TRUE(apply(queue, event::MouseMove{0.25f, 0.25f}).ok());
  EXPECT_EQ(pointer_on(xvfb.display()), std::make_pair(320, 180));
  auto reset = apply(queue, event::ResetState{});
  EXPECT_TRUE(reset.ok()) << reset.error().display();
  // Nothing the old server held is taken for held on the new one.
  EXPECT_FALSE(sim->state().left_down);

  test::X11TextClient client(xvfb.display());
  ASSERT_TRUE(queue.post(InputEvent{event::TextInput{"жx1"}}, kNoOwner));
  EXPECT_TRUE(client.wait_for_text("жx1")) << client.text();
}

}  // namespace
}  // namespace zvr::input
