/*
 * Turns MAC address text into a Wake-on-LAN magic packet and sends it as one UDP datagram to a
 * numeric address taken from ZVR_WOL_TARGET, or by default to the IPv4 broadcast address on port
 * 9. wake_on_lan runs the steps in order: it parses the MAC, builds the packet, reads the target,
 * then opens, binds and sends. If any step fails it returns that step's error without running the
 * later ones. The file also formats the machine's primary MAC as colon-separated uppercase hex.
 */
#include "wol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/network_info.h"

namespace zvr::wol {

namespace {

// Returns the digit's value, or -1 for any other character; parse_mac uses the -1 to drop
// separators.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string errno_text(int err) { return std::strerror(err); }

// Closes the descriptor when it goes out of scope, so each early error return in wake_on_lan
// releases the socket.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Result<std::array<uint8_t, 6>> parse_mac(std::string_view mac) {
  std::string digits;
  for (char c : mac) {
    if (hex_value(c) >= 0) digits += c;
  }
  // Counts digits, not groups: "0a:1b:2c:3d:4e:5f" and "0a1b2c3d4e5f" both give twelve, while
  // "0a:1b" gives four and fails.
  if (digits.size() != 12) return CoreError::network("無效的 MAC 地址長度");
  std::array<uint8_t, 6> out{};
  for (size_t i = 0; i < 6; ++i) {
    // Each byte comes from one digit pair: "0a" gives 0*16+10 = 10.
    out[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  }
  return out;
}

MagicPacket magic_packet(const std::array<uint8_t, 6>& mac) {
  MagicPacket p{};
  for (size_t i = 0; i < 6; ++i) p[i] = 0xFF;
  // 6 bytes of 0xFF plus 16 copies of 6 bytes make 102, which fills MagicPacket exactly.
  for (size_t r = 0; r < 16; ++r) {
    for (size_t i = 0; i < 6; ++i) p[6 + r * 6 + i] = mac[i];
  }
  return p;
}

Result<Target> target_from_environment() {
  const char* env = std::getenv("ZVR_WOL_TARGET");
  if (!env || !*env) return Target{"255.255.255.255", 9};
  std::string_view s(env);
  std::string host;
  std::string_view port_text;
  // The bracketed form needs ':' directly after ']': "[fe80::1]:9" gives host "fe80::1" and port
  // "9".
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return CoreError::network("invalid ZVR_WOL_TARGET: " + std::string(s));
    }
    host = std::string(s.substr(1, close - 1));
    port_text = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return CoreError::network("invalid ZVR_WOL_TARGET: " + std::string(s));
    host = std::string(s.substr(0, colon));
    port_text = s.substr(colon + 1);
  }
  unsigned long port = 0;
  // Allows one to five digits, so the total stays under 100000 and cannot overflow. A non-digit
  // clears port_ok even though the loop keeps adding.
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') port_ok = false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!port_ok || port == 0 || port > 65535) return CoreError::network("invalid ZVR_WOL_TARGET: " + std::string(s));
  return Target{host, static_cast<uint16_t>(port)};
}

Result<void> wake_on_lan(std::string_view mac) {
  auto parsed = parse_mac(mac);
  if (!parsed) return parsed.error();
  MagicPacket packet = magic_packet(*parsed);
  auto target = target_from_environment();
  if (!target) return target.error();

  sockaddr_storage dest{};
  socklen_t dest_len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&dest);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&dest);
  // IPv4 is tried before IPv6. The match sets both the socket family and the address length that
  // sendto uses.
  if (inet_pton(AF_INET, target->host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(target->port);
    dest_len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, target->host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(target->port);
    dest_len = sizeof(sockaddr_in6);
  } else {
    return CoreError::network("invalid ZVR_WOL_TARGET: " + target->host);
  }

  // Any local interface, a port chosen by the system.
  Socket sock;
  sock.fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return CoreError::network("無法綁定本地 UDP 埠: " + errno_text(errno));
  sockaddr_storage local{};
  // The bind length must match the family that was picked above.
  socklen_t local_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  local.ss_family = static_cast<sa_family_t>(family);
  if (bind(sock.fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    return CoreError::network("無法綁定本地 UDP 埠: " + errno_text(errno));
  }
  int on = 1;
  if (setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return CoreError::network("無法開啟 UDP 廣播模式: " + errno_text(errno));
  }
  if (sendto(sock.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dest), dest_len) < 0) {
    return CoreError::network("無法發送 Magic Packet: " + errno_text(errno));
  }
  return {};
}

std::string format_mac(const std::array<uint8_t, 6>& mac) {
  // Each byte becomes two characters, high nibble first: 0x0A gives "0A".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 6; ++i) {
    if (i) out += ':';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

Result<std::string> get_local_mac_address() {
  auto r = os::primary_mac_address();
  if (!r) return CoreError::system("取得 MAC 地址失敗: " + r.error().message());
  // The lookup succeeded but found no address.
  if (!*r) return CoreError::system("無法找到 MAC 地址");
  return format_mac(**r);
}

}  // namespace zvr::wol
