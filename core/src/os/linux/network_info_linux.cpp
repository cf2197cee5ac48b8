/*
 * Picks one MAC address for the machine. It gathers the 6-byte, non-zero hardware addresses of
 * non-loopback interfaces, keyed by name. It prefers the interface that carries the IPv4 default
 * route, and otherwise takes the alphabetically first name. Failure of getifaddrs is an error;
 * finding no candidate gives an empty optional.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "os/network_info.h"

namespace zvr::os {

namespace {

// Interface of the IPv4 default route, from the kernel's routing table.
std::string default_route_interface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream in(line);
    std::string iface, destination;
    if (in >> iface >> destination && destination == "00000000") return iface;
  }
  // An unreadable table or a missing default route gives an empty name, which matches no
  // candidate.
  return {};
}

}  // namespace

Result<std::optional<MacAddress>> primary_mac_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return CoreError::system("Internal API error");
  std::map<std::string, MacAddress> candidates;  // sorted by name
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen != 6) continue;
    MacAddress mac{};
    std::copy(ll->sll_addr, ll->sll_addr + 6, mac.begin());
    if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; })) continue;
    candidates.emplace(a->ifa_name, mac);
  }
  freeifaddrs(list);
  if (candidates.empty()) return std::optional<MacAddress>();
  if (auto it = candidates.find(default_route_interface()); it != candidates.end()) {
    return std::optional<MacAddress>(it->second);
  }
  return std::optional<MacAddress>(candidates.begin()->second);
}

}  // namespace zvr::os
