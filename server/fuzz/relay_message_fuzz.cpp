// Any bytes as a text message reaching the relay from a participant: read, routed and forwarded
// through the relay's own message path, with in-memory participants. Whatever comes in, the
// relay must not crash, must answer what it cannot forward, and what it forwards must be what was
// sent with nothing changed but "source", which must be the sender's ID.
// The same bytes as lines of the relay's state file: a line read as a record is written back as
// one that reads the same.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "relay.h"

namespace {

using Json = nlohmann::json;
using namespace zvr::relay;

struct FakePeer final : Peer {
  std::vector<std::string> got;
  size_t room = 8;  // a receiver that takes no more is dropped, as the relay does
  bool answers = true, closing = false, dropped = false, busy = false;

  Delivery deliver(std::string text, const std::shared_ptr<Peer>& from) override {
    if (dropped || closing) return Delivery::Gone;
    if (busy && from) return Delivery::Busy;
    if (got.size() >= room) {
      dropped = true;
      return Delivery::Gone;
    }
    got.push_back(std::move(text));
    return Delivery::Queued;
  }
  void close_after_flush() override { closing = true; }
  void drop() override { dropped = true; }
  bool answering() const override { return answers; }
  void probe() override {}
};

bool is_error(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  return j.is_object() && j.value("type", "") == "error" && j["message"].is_string();
}

// `out` is `in` with "source" set to `source` and nothing else changed.
void check_forward(std::string_view in, const std::string& out, const std::string& source) {
  Json sent = Json::parse(in, nullptr, false), got = Json::parse(out, nullptr, false);
  if (!sent.is_object() || !got.is_object()) std::abort();
  if (got["source"] != source) std::abort();
  sent.erase("source");
  got.erase("source");
  if (sent != got) std::abort();
  // One "source", the relay's, closing the object.
  const std::string tail = R"("source":")" + source + "\"}";
  if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) std::abort();
}

void run(std::string_view text, bool sender_logged_in, size_t variant) {
  Registry registry(Bindings(std::nullopt, std::chrono::hours(24), 4));
  auto a = std::make_shared<FakePeer>(), b = std::make_shared<FakePeer>();
  // The sender's address from the first bytes: IPv4, or IPv6 with its nested budgets.
  if (text.size() >= 16) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy_n(text.begin(), 16, bytes.begin());
    a->budgets = budget_prefixes(variant % 2 ? boost::asio::ip::address(boost::asio::ip::address_v6(bytes))
                                             : boost::asio::ip::address(boost::asio::ip::make_address_v4(
                                                   static_cast<uint32_t>(bytes[0]) << 24 | bytes[1])));
  }
  if (sender_logged_in) registry.login(a, "100000001", "");
  // Some runs with a table full of IDs in recent use: a login under a new ID must wait.
  std::vector<std::shared_ptr<FakePeer>> others;
  for (int i = 0; variant % 3 == 1 && i < 2; ++i) {
    others.push_back(std::make_shared<FakePeer>());
    registry.login(others.back(), "30000000" + std::to_string(i), "");
  }
  // Some runs with b's ID bound to its device key.
  registry.login(b, "100000002", variant % 5 == 0 ? key_hash(std::string(32, 'b')) : std::string());
  b->answers = variant % 2 == 0;
  b->room = variant % 3 == 0 ? 0 : 8;
  b->busy = variant % 7 == 0;

  handle_text(registry, a, text);
  // No login is served without its entry.
  if (!a->id.empty() && registry.bindings().owner(a->id).kind == Bindings::Kind::None) std::abort();

  auto env = read_envelope(text);
  if (!env) {
    // Refused as a whole: one error to the sender, nothing to anyone else.
    if (a->got.size() != 1 || !is_error(a->got[0]) || !b->got.empty()) std::abort();
    return;
  }
  for (const auto& m : b->got) check_forward(text, m, a->id.empty() ? "?" : a->id);
  for (const auto& m : a->got) {
    Json j = Json::parse(m, nullptr, false);
    if (!j.is_object()) std::abort();
    if (j.contains("source")) check_forward(text, m, a->id);  // sent to itself
  }
  for (const auto& o : others)
    for (const auto& m : o->got) check_forward(text, m, a->id.empty() ? "?" : a->id);
  const bool elsewhere = std::any_of(others.begin(), others.end(), [](const auto& o) { return !o->got.empty(); });
  // Every message gets an answer or goes somewhere, except a login that went through.
  if (a->got.empty() && b->got.empty() && !elsewhere && !(env->type && *env->type == "login")) std::abort();
}

void read_state_lines(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    auto record = parse_state_line(text.substr(0, nl));
    if (record) {
      std::string line = format_state_line(*record);
      if (line.size() > kMaxStateLine + 1 || line.back() != '\n') std::abort();
      auto again = parse_state_line(std::string_view(line).substr(0, line.size() - 1));
      if (!again || !(*again == *record)) std::abort();
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  run(text, true, size);
  run(text, false, size);
  read_state_lines(text);
  return 0;
}
