// Windows-style virtual-key codes (what the controller's page sends) to X keysyms.
#pragma once

#include <X11/X.h>

#include <cstdint>

namespace zvr::os::linux_x11 {

// NoSymbol for a code with no key of its own: such codes are dropped, never posted as raw codes.
// Letters map to their lower-case keysyms: the case comes from the Shift key's own events.
KeySym vk_to_keysym(uint16_t virtual_key);

}  // namespace zvr::os::linux_x11
