// The machine's primary network hardware address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core_error.h"

namespace zvr::os {

using MacAddress = std::array<uint8_t, 6>;

// The MAC of the interface that carries the default route, else of the first (by name) interface
// that is not loopback and has a non-zero address. nullopt when there is none; an error when the
// interfaces cannot be listed.
Result<std::optional<MacAddress>> primary_mac_address();

}  // namespace zvr::os
