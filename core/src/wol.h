// Wake-on-LAN and the local MAC address. Error messages are the texts the page shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"

namespace zvr::wol {

using MagicPacket = std::array<uint8_t, 102>;

// Keeps only the hexadecimal digits of `mac` (any separators, any other letters are dropped);
// exactly twelve must remain. Fails with "無效的 MAC 地址長度".
Result<std::array<uint8_t, 6>> parse_mac(std::string_view mac);

// Six 0xFF bytes, then the address sixteen times.
MagicPacket magic_packet(const std::array<uint8_t, 6>& mac);

// Where the packet goes: ZVR_WOL_TARGET ("host:port", "[v6]:port"; numeric addresses only),
// default 255.255.255.255:9.
struct Target {
  std::string host;
  uint16_t port = 9;
};
Result<Target> target_from_environment();

// Sends one magic packet as one datagram. Errors: the parse error above, "無法綁定本地 UDP 埠: ",
// "無法開啟 UDP 廣播模式: " or "無法發送 Magic Packet: " followed by the system's text.
Result<void> wake_on_lan(std::string_view mac);

// "0A:1B:2C:3D:4E:5F". Errors: "無法找到 MAC 地址"; "取得 MAC 地址失敗: " and the lookup's reason.
Result<std::string> get_local_mac_address();
std::string format_mac(const std::array<uint8_t, 6>& mac);

}  // namespace zvr::wol
