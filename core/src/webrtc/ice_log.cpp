/*
 * Catches libnice's warnings about STUN and TURN server names that fail to resolve, and turns them
 * into one line per ICE agent. A process-wide GLib log handler picks out the two known messages,
 * notes the agent's address and server names in a small locked table, and writes the raw text to
 * the debug log in place of the default handler. When an agent followed by
 * report_unresolved_servers() signals candidate-gathering-done, its entry is taken out and printed
 * on stderr. The handler must be installed before agents run, and each agent must be registered
 * when it starts so that an entry left by an earlier agent at the same address is cleared.
 */
#include "webrtc/ice_log.h"

#include <glib-object.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug_log.h"

namespace zvr::webrtc {

namespace {

// Bounds for what is kept from the library's messages until an agent has gathered.
constexpr size_t kMaxAgents = 64;
// Names kept per agent; later distinct TURN names are still noted as handled but not listed.
constexpr size_t kMaxNames = 16;
constexpr size_t kMaxNameLength = 253;  // the longest DNS name

struct Unresolved {
  uint64_t since = 0;  // to drop the oldest agent first
  bool stun = false;
  std::vector<std::string> turn;  // in the order they failed, each once
};

// Guards g_unresolved and g_counter, because log messages and gathering signals can come from the
// library's threads.
std::mutex g_mutex;
std::map<uintptr_t, Unresolved> g_unresolved;
// Increases with each new entry, so the smallest since marks the oldest agent.
uint64_t g_counter = 0;

// The library's two messages, in its own words:
//   "Agent: 0x55d0c1a2b3c0: s:1/c:1: Can't resolve TURN server turn.example.org: <error>"
//   "Agent: 0x55d0c1a2b3c0: s:1: Can't resolve STUN server: <error>"
// Notes what one says and returns true; anything else is left alone.
bool note(std::string_view msg) {
  constexpr std::string_view kAgent = "Agent: 0x";
  constexpr std::string_view kTurn = ": Can't resolve TURN server ";
  constexpr std::string_view kStun = ": Can't resolve STUN server: ";
  // Reads up to 16 hex digits after "0x" as the agent's address, which is the map key. For example
  // "Agent: 0x1f: …" gives key 31. No digits, or anything other than ':' right after them, means
  // it is not one of the two messages.
  if (msg.substr(0, kAgent.size()) != kAgent) return false;
  uintptr_t agent = 0;
  size_t i = kAgent.size();
  size_t digits = 0;
  for (; i < msg.size() && std::isxdigit(static_cast<unsigned char>(msg[i])) && digits < 16; ++i, ++digits) {
    const char c = msg[i];
    agent = agent * 16 + static_cast<uintptr_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  if (digits == 0 || i >= msg.size() || msg[i] != ':') return false;
  std::optional<std::string> turn;
  bool stun = false;
  // The TURN text is looked for first. The name runs up to the next ": " or to the end of the
  // message.
  if (size_t at = msg.find(kTurn, i); at != std::string_view::npos) {
    std::string_view rest = msg.substr(at + kTurn.size());
    std::string_view name = rest.substr(0, rest.find(": "));
    // An empty or overlong name makes note() return false, so the message goes to the default
    // handler.
    if (name.empty() || name.size() > kMaxNameLength) return false;
    turn = std::string(name);
  } else if (msg.find(kStun, i) != std::string_view::npos) {
    stun = true;
  } else {
    return false;
  }
  std::lock_guard g(g_mutex);
  auto it = g_unresolved.find(agent);
  if (it == g_unresolved.end()) {
    // Full table: the entry with the smallest since is dropped, found by a linear scan over at
    // most 64 entries.
    if (g_unresolved.size() >= kMaxAgents) {
      g_unresolved.erase(std::min_element(g_unresolved.begin(), g_unresolved.end(), [](const auto& a, const auto& b) {
        return a.second.since < b.second.since;
      }));
    }
    it = g_unresolved.emplace(agent, Unresolved{++g_counter, false, {}}).first;
  }
  Unresolved& u = it->second;
  // The STUN flag only ever turns on; repeated TURN names are kept once.
  u.stun = u.stun || stun;
  if (turn && u.turn.size() < kMaxNames && std::find(u.turn.begin(), u.turn.end(), *turn) == u.turn.end()) {
    u.turn.push_back(std::move(*turn));
  }
  return true;
}

void on_library_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  // Only warnings that note() accepts are diverted to the debug log; every other libnice message
  // goes to GLib's default handler.
  if (message && (level & G_LOG_LEVEL_WARNING) && note(message)) {
    log_to_file("ICE", message);
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

// "stun://host:port" -> "host"
std::string host_of(std::string uri) {
  if (size_t scheme = uri.find("://"); scheme != std::string::npos) uri.erase(0, scheme + 3);
  if (size_t at = uri.rfind('@'); at != std::string::npos) uri.erase(0, at + 1);
  if (!uri.empty() && uri.front() == '[') return uri.substr(0, uri.find(']') + 1);
  return uri.substr(0, uri.find(':'));
}

// The closure data is the STUN host computed once at registration, because the library's STUN
// message does not name it.
void on_gathering_done(GObject* agent, guint, gpointer stun_host) {
  if (auto line = take_unresolved_summary(reinterpret_cast<uintptr_t>(agent), *static_cast<std::string*>(stun_host))) {
    std::cerr << *line + "\n" << std::flush;
  }
}

}  // namespace

// The mask covers every level plus the fatal and recursion flags, so all of libnice's messages
// pass through on_library_log.
void install_ice_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("libnice", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      on_library_log, nullptr);
  });
}

// A null agent is ignored. The closure owns the host string and deletes it when the handler is
// disconnected.
void report_unresolved_servers(void* agent, std::string stun_uri) {
  if (!agent) return;
  forget_unresolved(reinterpret_cast<uintptr_t>(agent));
  // The agent signals once it has gathered, which it does only after every name was looked up.
  g_signal_connect_data(
      agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), new std::string(host_of(std::move(stun_uri))),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, static_cast<GConnectFlags>(0));
}

// The entry is removed under the lock, so a second call returns nothing. The STUN host comes first
// and TURN names follow, without repeats. For example, STUN noted, host "a" and TURN {"b","a"}
// give "…a, b; the connection goes on without them". A noted STUN failure with an empty stun_host
// is left out.
std::optional<std::string> take_unresolved_summary(uintptr_t agent, const std::string& stun_host) {
  Unresolved u;
  {
    std::lock_guard g(g_mutex);
    auto it = g_unresolved.find(agent);
    if (it == g_unresolved.end()) return std::nullopt;
    u = std::move(it->second);
    g_unresolved.erase(it);
  }
  std::vector<std::string> names;
  if (u.stun && !stun_host.empty()) names.push_back(stun_host);
  for (auto& t : u.turn) {
    if (std::find(names.begin(), names.end(), t) == names.end()) names.push_back(std::move(t));
  }
  if (names.empty()) return std::nullopt;
  std::string line = kUnreachedServersLine;
  for (size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + names[i];
  return line + "; the connection goes on without them";
}

void forget_unresolved(uintptr_t agent) {
  std::lock_guard g(g_mutex);
  g_unresolved.erase(agent);
}

}  // namespace zvr::webrtc
