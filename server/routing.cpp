#include <nlohmann/json.hpp>

#include "relay.h"

namespace zvr::relay {

namespace {

using Json = nlohmann::json;

bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string error_message(std::string_view text) {
  return dump(Json{{"type", "error"}, {"message", std::string(text)}});
}

void Registry::login(const std::shared_ptr<Peer>& peer, const std::string& id) {
  if (peer->id == id) return;
  logout(*peer);
  auto& slot = peers_[id];
  if (auto previous = slot.lock(); previous && previous != peer) {
    previous->id.clear();
    previous->deliver(error_message(kReplaced));
  }
  slot = peer;
  peer->id = id;
}

void Registry::logout(Peer& peer) {
  if (peer.id.empty()) return;
  auto it = peers_.find(peer.id);
  if (it != peers_.end()) {
    auto current = it->second.lock();
    if (!current || current.get() == &peer) peers_.erase(it);
  }
  peer.id.clear();
}

std::shared_ptr<Peer> Registry::find(const std::string& id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.lock();
}

void handle_text(Registry& registry, const std::shared_ptr<Peer>& peer, std::string_view text) {
  Json msg = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return peer->deliver(error_message(kInvalidMessage));
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return peer->deliver(error_message(kInvalidMessage));
  const std::string& t = type->get_ref<const std::string&>();

  if (t == "ping") return peer->deliver(dump(Json{{"type", "pong"}}));
  if (t == "login") {
    auto id = msg.find("id");
    if (id == msg.end() || !id->is_string() || !valid_id(id->get<std::string>()))
      return peer->deliver(error_message(kInvalidLogin));
    registry.login(peer, id->get<std::string>());
    return;
  }
  if (peer->id.empty()) return peer->deliver(error_message(kNotLoggedIn));
  auto target = msg.find("target");
  if (target == msg.end() || !target->is_string()) return peer->deliver(error_message(kMissingTarget));
  auto receiver = registry.find(target->get<std::string>());
  if (!receiver) return peer->deliver(error_message(kTargetOffline));
  // The sender's own ID, whatever it wrote: nobody can speak for another participant.
  msg["source"] = peer->id;
  receiver->deliver(dump(msg));
}

}  // namespace zvr::relay
