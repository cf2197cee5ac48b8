#include "os/linux/uinput_pen.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

namespace zvr::os::linux_uinput {

namespace {

input_event event(uint16_t type, uint16_t code, int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}

int32_t to_surface(int32_t v, int32_t size) {
  if (size <= 1) return 0;
  const int64_t scaled = int64_t{std::clamp(v, 0, size - 1)} * kSurfaceMax / (size - 1);
  return static_cast<int32_t>(scaled);
}

int32_t to_degrees(int32_t scaled) {
  return static_cast<int32_t>(std::clamp<long>(std::lround(scaled * double{kTiltMax} / 32767), -kTiltMax, kTiltMax));
}

std::string errno_text(const char* what, int e) {
  return std::string(what) + ": " + std::error_code(e, std::generic_category()).message();
}

}  // namespace

PenDeviceDescription pen_device_description() {
  return {kPenDeviceName,
          {BTN_TOOL_PEN, BTN_TOUCH, BTN_STYLUS},
          {{ABS_X, 0, kSurfaceMax, kSurfaceResolution},
           {ABS_Y, 0, kSurfaceMax, kSurfaceResolution},
           {ABS_PRESSURE, 0, kPressureMax, 0},
           {ABS_TILT_X, -kTiltMax, kTiltMax, kTiltResolution},
           {ABS_TILT_Y, -kTiltMax, kTiltMax, kTiltResolution}}};
}

std::vector<input_event> encode_pen_frame(PenState& state, const PenFrame& frame, int32_t screen_width,
                                          int32_t screen_height) {
  std::vector<input_event> out;
  if (!state.in_range) out.push_back(event(EV_KEY, BTN_TOOL_PEN, 1));
  out.push_back(event(EV_ABS, ABS_X, to_surface(frame.at.x, screen_width)));
  out.push_back(event(EV_ABS, ABS_Y, to_surface(frame.at.y, screen_height)));
  // No pressure without contact: applications read pressure only between touch and lift.
  out.push_back(event(EV_ABS, ABS_PRESSURE, frame.touching ? frame.sample.pressure : 0));
  out.push_back(event(EV_ABS, ABS_TILT_X, to_degrees(frame.sample.tilt_x)));
  out.push_back(event(EV_ABS, ABS_TILT_Y, to_degrees(frame.sample.tilt_y)));
  if (frame.touching != state.touching) out.push_back(event(EV_KEY, BTN_TOUCH, frame.touching ? 1 : 0));
  out.push_back(event(EV_SYN, SYN_REPORT, 0));
  state.in_range = true;
  state.touching = frame.touching;
  return out;
}

std::vector<input_event> encode_pen_leave(PenState& state) {
  std::vector<input_event> out;
  if (!state.in_range) return out;
  if (state.touching) {
    out.push_back(event(EV_ABS, ABS_PRESSURE, 0));
    out.push_back(event(EV_KEY, BTN_TOUCH, 0));
  }
  out.push_back(event(EV_KEY, BTN_TOOL_PEN, 0));
  out.push_back(event(EV_SYN, SYN_REPORT, 0));
  state = {};
  return out;
}

Result<std::unique_ptr<UinputPen>> UinputPen::create() {
  int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CoreError::system(errno_text("/dev/uinput", errno));
  auto fail = [fd](const char* what) {
    const int e = errno;
    ::close(fd);
    return CoreError::system(errno_text(what, e));
  };
  const PenDeviceDescription d = pen_device_description();
  if (::ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ::ioctl(fd, UI_SET_EVBIT, EV_ABS) < 0 ||
      ::ioctl(fd, UI_SET_EVBIT, EV_SYN) < 0) {
    return fail("uinput event types");
  }
  // A pen on a surface: what tells the X server's input drivers this is a tablet.
  if (::ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) < 0) return fail("uinput device property");
  for (uint16_t key : d.keys) {
    if (::ioctl(fd, UI_SET_KEYBIT, key) < 0) return fail("uinput keys");
  }
  for (const AbsAxis& a : d.axes) {
    if (::ioctl(fd, UI_SET_ABSBIT, a.code) < 0) return fail("uinput axes");
    uinput_abs_setup abs{};
    abs.code = a.code;
    abs.absinfo.minimum = a.min;
    abs.absinfo.maximum = a.max;
    abs.absinfo.resolution = a.resolution;
    if (::ioctl(fd, UI_ABS_SETUP, &abs) < 0) return fail("uinput axis setup");
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1;
  setup.id.product = 0x1;
  std::strncpy(setup.name, d.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
  if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0) return fail("uinput device setup");
  if (::ioctl(fd, UI_DEV_CREATE) < 0) return fail("uinput device creation");
  return std::unique_ptr<UinputPen>(new UinputPen(fd));
}

UinputPen::~UinputPen() {
  ::ioctl(fd_, UI_DEV_DESTROY);
  ::close(fd_);
}

bool UinputPen::write(const std::vector<input_event>& events) {
  const auto* p = reinterpret_cast<const char*>(events.data());
  size_t left = events.size() * sizeof(input_event);
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zvr::os::linux_uinput
