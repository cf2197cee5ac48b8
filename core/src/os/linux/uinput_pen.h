// A virtual drawing tablet through /dev/uinput, so that a controller's pen reaches the host's
// applications with its pressure and tilt (XTest has no such axes). An X server that watches the
// kernel's devices picks it up like a plugged-in tablet and maps its surface onto the whole
// screen; virtual X servers never do, so whether it arrived is the X side's question.
//
// The description and the event encoding are plain data, apart from the device, so that they can
// be checked where no /dev/uinput is writable.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core_error.h"
#include "os/input_backend.h"

namespace zvr::os::linux_uinput {

inline constexpr char kPenDeviceName[] = "Zavro virtual pen";
// Surface units per axis: the device's surface is the X screen, whatever its size.
inline constexpr int32_t kSurfaceMax = 32767;
// Surface units per millimetre (a 328 mm surface): X's tablet driver ignores a tablet without one.
inline constexpr int32_t kSurfaceResolution = 100;
// Tilt in whole degrees, -90..90; 57 units per radian, the kernel's unit for tilt resolution.
inline constexpr int32_t kTiltMax = 90;
inline constexpr int32_t kTiltResolution = 57;
inline constexpr int32_t kPressureMax = 65535;

struct AbsAxis {
  uint16_t code = 0;
  int32_t min = 0, max = 0, resolution = 0;
};
struct PenDeviceDescription {
  std::string name;
  std::vector<uint16_t> keys;   // EV_KEY codes
  std::vector<AbsAxis> axes;    // EV_ABS axes
};
PenDeviceDescription pen_device_description();

// One pen sample on the screen of `screen_width` x `screen_height` pixels.
struct PenFrame {
  DesktopPoint at;
  PenSample sample;  // pressure 0..65535; tilts with 90 degrees = 32767
  bool touching = false;
};

// What the device last reported: encoding sends only what changed, and knows when the pen
// enters and leaves the surface.
struct PenState {
  bool in_range = false;
  bool touching = false;
};

// The events of one sample, ending with a report. The pen enters the surface first when it was out.
std::vector<input_event> encode_pen_frame(PenState& state, const PenFrame& frame, int32_t screen_width,
                                          int32_t screen_height);
// The pen lifts and leaves the surface (nothing when it was out).
std::vector<input_event> encode_pen_leave(PenState& state);

// The device itself.
class UinputPen {
 public:
  // Fails with the reason (no /dev/uinput, no permission, an old kernel).
  static Result<std::unique_ptr<UinputPen>> create();
  ~UinputPen();
  UinputPen(const UinputPen&) = delete;
  UinputPen& operator=(const UinputPen&) = delete;

  bool write(const std::vector<input_event>& events);

 private:
  explicit UinputPen(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zvr::os::linux_uinput
