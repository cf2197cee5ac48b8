// The virtual tablet that carries a pen's pressure and tilt: its description and the events of
// pen samples, and the device itself where /dev/uinput is writable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/linux/uinput_pen.h"
#include "os/linux/x11_display.h"
#include "os/linux/x11_input.h"
#include "support/xvfb.h"

// Last: X's macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace zvr::os::linux_uinput {
namespace {

struct Ev {
  uint16_t type, code;
  int32_t value;
  bool operator==(const Ev&) const = default;
};
std::vector<Ev> plain(const std::vector<input_event>& events) {
  std::vector<Ev> out;
  for (const auto& e : events) out.push_back({e.type, e.code, e.value});
  return out;
}
void PrintTo(const Ev& e, std::ostream* os) { *os << "{" << e.type << "," << e.code << "," << e.value << "}"; }

TEST(PenTablet, DescriptionHasPressureAndTiltOnAPenSurface) {
  const PenDeviceDescription d = pen_device_description();
  EXPECT_EQ(d.name, kPenDeviceName);
  EXPECT_EQ(d.keys, (std::vector<uint16_t>{BTN_TOOL_PEN, BTN_TOUCH, BTN_STYLUS}));
  std::vector<std::vector<int32_t>> axes;
  for (const auto& a : d.axes) axes.push_back({a.code, a.min, a.max, a.resolution});
  // The surface axes carry a resolution: X's tablet driver refuses a tablet without one.
  EXPECT_EQ(axes, (std::vector<std::vector<int32_t>>{{ABS_X, 0, 32767, 100},
                                                      {ABS_Y, 0, 32767, 100},
                                                      {ABS_PRESSURE, 0, 65535, 0},
                                                      {ABS_TILT_X, -90, 90, 57},
                                                      {ABS_TILT_Y, -90, 90, 57}}));
}

TEST(PenTablet, SamplesEnterTouchLiftAndLeave) {
  struct Step {
    const char* name;
    bool leave;
    PenFrame frame;
    std::vector<Ev> events;
  };
  const Ev syn{EV_SYN, SYN_REPORT, 0};
  // A 1281 x 721 screen: its last pixel is the surface's far edge.
  const Step steps[] = {
      {"hovering in: the pen enters, no pressure yet", false, {{0, 720}, {900, 0, 0}, false},
       {{EV_KEY, BTN_TOOL_PEN, 1}, {EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 32767}, {EV_ABS, ABS_PRESSURE, 0},
        {EV_ABS, ABS_TILT_X, 0}, {EV_ABS, ABS_TILT_Y, 0}, syn}},
      {"touch: pressure and tilt (90 and -45 degrees)", false, {{640, 360}, {40000, 32767, -16383}, true},
       {{EV_ABS, ABS_X, 16383}, {EV_ABS, ABS_Y, 16383}, {EV_ABS, ABS_PRESSURE, 40000}, {EV_ABS, ABS_TILT_X, 90},
        {EV_ABS, ABS_TILT_Y, -45}, {EV_KEY, BTN_TOUCH, 1}, syn}},
      {"drawing on: no second touch; off-screen positions clamp", false, {{-50, 9000}, {65535, -32767, 0}, true},
       {{EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 32767}, {EV_ABS, ABS_PRESSURE, 65535}, {EV_ABS, ABS_TILT_X, -90},
        {EV_ABS, ABS_TILT_Y, 0}, syn}},
      {"lift", false, {{1280, 0}, {0, 0, 0}, false},
       {{EV_ABS, ABS_X, 32767}, {EV_ABS, ABS_Y, 0}, {EV_ABS, ABS_PRESSURE, 0}, {EV_ABS, ABS_TILT_X, 0},
        {EV_ABS, ABS_TILT_Y, 0}, {EV_KEY, BTN_TOUCH, 0}, syn}},
      {"leave", true, {}, {{EV_KEY, BTN_TOOL_PEN, 0}, syn}},
      {"leave again: nothing", true, {}, {}},
      {"back in and touching, then leaving while touching lifts first", false, {{1, 1}, {5, 0, 0}, true},
       {{EV_KEY, BTN_TOOL_PEN, 1}, {EV_ABS, ABS_X, 25}, {EV_ABS, ABS_Y, 45}, {EV_ABS, ABS_PRESSURE, 5},
        {EV_ABS, ABS_TILT_X, 0}, {EV_ABS, ABS_TILT_Y, 0}, {EV_KEY, BTN_TOUCH, 1}, syn}},
      {"leave while touching", true, {},
       {{EV_ABS, ABS_PRESSURE, 0}, {EV_KEY, BTN_TOUCH, 0}, {EV_KEY, BTN_TOOL_PEN, 0}, syn}},
  };
  PenState state;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto events = s.leave ? encode_pen_leave(state) : encode_pen_frame(state, s.frame, 1281, 721);
    EXPECT_EQ(plain(events), s.events);
  }
}

TEST(PenTablet, DeviceAppearsWhereUinputIsWritable) {
  if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not writable here: the device itself is not tried";
  auto pen = UinputPen::create();
  ASSERT_TRUE(pen.ok()) << pen.error().message();
  std::ifstream in("/proc/bus/input/devices");
  std::stringstream devices;
  devices << in.rdbuf();
  EXPECT_NE(devices.str().find(std::string("N: Name=\"") + kPenDeviceName + "\""), std::string::npos);
  PenState state;
  EXPECT_TRUE((*pen)->write(encode_pen_frame(state, {{10, 10}, {100, 0, 0}, false}, 100, 100)));
  EXPECT_TRUE((*pen)->write(encode_pen_leave(state)));
}

// A virtual X server never takes the kernel's devices in: the pen stays a mouse there, however
// long it is used, whether or not the device could be made.
TEST(PenTablet, ThePenIsAMouseWhileTheXServerDoesNotListTheTablet) {
  test::XvfbServer xvfb;
  xvfb.make_current();
  auto display = linux_x11::open_display();
  ASSERT_TRUE(display);
  EXPECT_TRUE(linux_x11::x_server_lists_device(display.get(), "Virtual core XTEST pointer"));
  EXPECT_FALSE(linux_x11::x_server_lists_device(display.get(), kPenDeviceName));
  auto backend = linux_x11::create_xtest_input_backend();
  ASSERT_TRUE(backend.ok()) << backend.error().message();
  auto pointer = [&] {
    ::Window root = DefaultRootWindow(display.get());
    ::Window r = 0, c = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display.get(), root, &r, &c, &x, &y, &wx, &wy, &mask);
    return DesktopPoint{x, y};
  };
  // Well past the moment the device would once have been taken as arrived.
  const PenSample pen{30000, 0, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int i = 0; std::chrono::steady_clock::now() < until || i < 10; ++i) {
    const DesktopPoint to{100 + (i * 37) % 1000, 50 + (i * 23) % 600};
    ASSERT_TRUE((*backend)->move_pointer(to, std::nullopt, &pen));
    ASSERT_EQ(pointer(), to) << "move " << i;
  }
  // A press and release with the pen land as mouse buttons at the pen's place.
  EXPECT_TRUE((*backend)->press_button(PointerButton::Left, DesktopPoint{300, 200}, 1));
  EXPECT_TRUE((*backend)->release_button(PointerButton::Left, DesktopPoint{300, 200}, 1));
  EXPECT_EQ(pointer(), (DesktopPoint{300, 200}));
}

}  // namespace
}  // namespace zvr::os::linux_uinput
