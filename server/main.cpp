// zvr_relay --listen HOST:PORT [--cert FILE --key FILE] [--allow-origin ORIGIN ...] [--static DIR]
//           [--max-message BYTES] [--max-rate PER_SECOND] [--max-queue BYTES] [--max-memory BYTES]
//           [--ping-interval SECONDS] [--ping-timeout SECONDS] [--login-timeout SECONDS]
//           [--state FILE] [--binding-days DAYS] [--max-bindings COUNT] [--require-key]
//           [--new-ids-per-minute N]
// zvr_relay [--state FILE] --release ID
//   forgets ID's binding in the state file (the relay using the file must be stopped first).
// Prints "zvr_relay listening on HOST:PORT" once it accepts connections (PORT 0 picks one).
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "relay.h"

namespace {

using boost::asio::ip::tcp;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "zvr_relay: %s\n"
               "usage: zvr_relay --listen HOST:PORT [--cert FILE --key FILE] [--allow-origin ORIGIN ...]\n"
               "                 [--static DIR] [--max-message BYTES] [--max-rate PER_SECOND]\n"
               "                 [--max-queue BYTES] [--max-memory BYTES]\n"
               "                 [--ping-interval SECONDS] [--ping-timeout SECONDS] [--login-timeout SECONDS]\n"
               "                 [--state FILE] [--binding-days DAYS] [--max-bindings COUNT] [--require-key]\n"
               "                 [--new-ids-per-minute N]\n"
               "       zvr_relay [--state FILE] --release ID\n",
               why.c_str());
  std::exit(2);
}

tcp::endpoint parse_listen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) usage("--listen needs HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) usage("--listen needs a numeric address, not " + host);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || colon + 1 == text.size() || port < 0 || port > 65535) usage("bad port in --listen");
  return {addr, static_cast<unsigned short>(port)};
}

size_t parse_positive(const std::string& text, const char* option) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v == 0) usage(std::string(option) + " needs a positive number");
  return static_cast<size_t>(v);
}

// Seconds, fractions allowed (tests use short times), up to a day.
std::chrono::milliseconds parse_seconds(const std::string& text, const char* option) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v >= 0.001 && v <= 86400))
    usage(std::string(option) + " needs a number of seconds");
  return std::chrono::milliseconds(static_cast<long long>(v * 1000));
}

// Where the bindings of IDs to device keys are kept unless --state says otherwise: the user's
// state folder, so that a relay started again by the same user keeps them.
std::optional<std::filesystem::path> default_state_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state == '/') return std::filesystem::path(state) / "zvr_relay" / "bindings";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".local" / "state" / "zvr_relay" / "bindings";
  return std::nullopt;
}

// Offline: the operator frees an ID whose owner lost its key (or whose key changed).
int release_binding(const zvr::relay::Options& options, const std::string& id) {
  if (!options.state_file) usage("--release needs a state file");
  try {
    zvr::relay::Bindings bindings(options.state_file, options.binding_lifetime, options.max_bindings);
    if (!bindings.release(id)) {
      std::printf("zvr_relay: %s has no binding in %s\n", id.c_str(), options.state_file->c_str());
      return 0;
    }
    while (bindings.compact_step()) {
    }
    if (!bindings.flush()) return 1;  // the writer said why
    std::printf("zvr_relay: released %s in %s\n", id.c_str(), options.state_file->c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zvr_relay: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  zvr::relay::Options options;
  options.state_file = default_state_file();
  bool have_listen = false;
  std::optional<std::string> release;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--listen") options.listen = parse_listen(value()), have_listen = true;
    else if (arg == "--cert") options.cert_file = value();
    else if (arg == "--key") options.key_file = value();
    else if (arg == "--allow-origin") options.allowed_origins.push_back(value());
    else if (arg == "--static") options.static_dir = value();
    else if (arg == "--max-message") options.max_message = parse_positive(value(), "--max-message");
    else if (arg == "--max-rate") options.max_per_second = static_cast<double>(parse_positive(value(), "--max-rate"));
    else if (arg == "--max-queue") options.max_queue = parse_positive(value(), "--max-queue");
    else if (arg == "--max-memory") options.max_memory = parse_positive(value(), "--max-memory");
    else if (arg == "--ping-interval") options.ping_interval = parse_seconds(value(), "--ping-interval");
    else if (arg == "--ping-timeout") options.ping_timeout = parse_seconds(value(), "--ping-timeout");
    else if (arg == "--login-timeout") options.login_timeout = parse_seconds(value(), "--login-timeout");
    else if (arg == "--state") {
      // An empty name keeps the bindings in memory only.
      std::string file = value();
      options.state_file = file.empty() ? std::nullopt : std::optional<std::filesystem::path>(file);
    } else if (arg == "--binding-days")
      options.binding_lifetime = std::chrono::hours(24 * parse_positive(value(), "--binding-days"));
    else if (arg == "--max-bindings") options.max_bindings = parse_positive(value(), "--max-bindings");
    else if (arg == "--require-key") options.require_key = true;
    else if (arg == "--new-ids-per-minute")
      options.new_ids_per_minute = static_cast<double>(parse_positive(value(), "--new-ids-per-minute"));
    else if (arg == "--release") release = value();
    else if (arg == "--help" || arg == "-h") usage("help");
    else usage("unknown option " + arg);
  }
  if (release) return release_binding(options, *release);
  if (!have_listen) usage("--listen is required");
  // Anything smaller could never hold one message of the largest size.
  if (options.max_queue < options.max_message + 1024) usage("--max-queue must exceed --max-message");
  if (options.max_memory < options.max_queue) usage("--max-memory must be at least --max-queue");

  boost::asio::io_context io(1);
  try {
    zvr::relay::start(io, options, [](const tcp::endpoint& ep) {
      std::string host = ep.address().to_string();
      if (ep.address().is_v6()) host = "[" + host + "]";
      std::printf("zvr_relay listening on %s:%u\n", host.c_str(), static_cast<unsigned>(ep.port()));
      std::fflush(stdout);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zvr_relay: %s\n", e.what());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
