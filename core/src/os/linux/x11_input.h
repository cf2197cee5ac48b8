// The XTest input backend: pointer motion, buttons 1-3, wheel as buttons 4-7, keys by keysym. Pen
// samples, and the left button while the pen is on the surface, go through a virtual tablet
// (uinput_pen.h) where /dev/uinput is writable and the X server has taken the device in, so that
// pressure and tilt arrive; elsewhere the pen is a mouse and that is logged once.
#pragma once

#include <memory>
#include <string_view>

#include "core_error.h"
#include "os/input_backend.h"

struct _XDisplay;

namespace zvr::os::linux_x11 {

// Wheel pixels per button click: about what one X wheel click scrolls in common toolkits.
inline constexpr int kScrollPixelsPerClick = 50;

// Whether the X server lists an input device of this name (XInput 2); false without XInput 2.
// A round trip to the server.
bool x_server_lists_device(_XDisplay* display, std::string_view name);

// Opens its own connection to $DISPLAY; fails without a display or without the XTest extension.
Result<std::unique_ptr<InputBackend>> create_xtest_input_backend();

}  // namespace zvr::os::linux_x11
