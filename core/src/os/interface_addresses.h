// The host's network interface addresses: one entry per interface and IPv4/IPv6 address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core_error.h"

namespace zvr::os {

struct InterfaceAddress {
  std::string interface_name;
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four bytes
};

// Fails with the system's error text when the list cannot be read.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace zvr::os
