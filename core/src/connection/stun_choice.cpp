/*
 * Picks the one STUN server a connection hands to webrtcbin. stun_candidates turns an ICE server
 * list into candidates with host and port split out. choose_stun_server resolves them all at once
 * through a StunResolver, with each task reporting into a shared Pending record. It returns once
 * the earliest listed candidate that resolves is known, or when the time bound passes.
 */
#include "connection/stun_choice.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

#include "util/channels.h"

namespace zvr {

namespace asio = boost::asio;

std::vector<StunCandidate> stun_candidates(const std::vector<IceServer>& servers) {
  std::vector<StunCandidate> out;
  for (const IceServer& s : servers) {
    for (const std::string& url : s.urls) {
      if (url.size() < 5 || (url.compare(0, 5, "stun:") != 0 && url.compare(0, 5, "STUN:") != 0)) continue;
      auto uri = stun_server_uri(url);
      if (!uri) continue;  // to_webrtcbin_ice_servers logs the unusable ones
      // "stun://host:port": the host is all between the scheme and the last colon.
      const std::string& u = *uri;
      const size_t colon = u.rfind(':');
      StunCandidate c;
      c.uri = u;
      c.host = u.substr(7, colon - 7);
      c.port = static_cast<uint16_t>(std::stoul(u.substr(colon + 1)));
      // A bracketed IPv6 literal such as "[::1]" loses its brackets, so the resolver gets the bare
      // address.
      if (c.host.size() > 2 && c.host.front() == '[' && c.host.back() == ']') c.host = c.host.substr(1, c.host.size() - 2);
      if (std::none_of(out.begin(), out.end(), [&](const StunCandidate& o) { return o.uri == c.uri; })) {
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

StunResolver system_stun_resolver() {
  return [](const StunCandidate& c) -> asio::awaitable<bool> {
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(c.host, std::to_string(c.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && !results.empty();
  };
}

namespace {

// The answers so far, one per candidate; `done` fires once the choice is settled.
struct Pending {
  std::mutex mutex;
  std::vector<std::optional<bool>> answers;
  std::optional<util::OneShotSender<util::Unit>> done;

  // Settled once some candidate resolved and every one listed before it has failed, or once all
  // have answered.
  bool settled_locked() const {
    // Answers {false, true, nullopt} settle on index 1; {nullopt, true} still waits for index 0.
    for (const auto& a : answers) {
      if (!a) return false;
      if (*a) return true;
    }
    return true;
  }
  void answer(size_t i, bool ok) {
    std::lock_guard g(mutex);
    answers[i] = ok;
    // Resetting after the first send means the one-shot fires at most once.
    if (done && settled_locked()) {
      done->send(util::Unit{});
      done.reset();
    }
  }
};

}  // namespace

asio::awaitable<StunChoice> choose_stun_server(std::vector<StunCandidate> candidates, StunResolver resolve,
                                               std::chrono::milliseconds bound) {
  StunChoice out;
  if (candidates.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = util::make_oneshot<util::Unit>();
  auto pending = std::make_shared<Pending>();
  pending->answers.resize(candidates.size());
  pending->done.emplace(std::move(tx));
  for (size_t i = 0; i < candidates.size(); ++i) {
    asio::co_spawn(
        ex,
        [pending, resolve, c = candidates[i], i]() -> asio::awaitable<void> {
          bool ok = false;
          try {
            // A throwing resolver counts as a failure, so every task still reports an answer.
            ok = co_await resolve(c);
          } catch (...) {
            ok = false;
          }
          pending->answer(i, ok);
        },
        asio::detached);
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, bound);
  (void)co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
  size_t pick = 0;
  {
    std::lock_guard g(pending->mutex);
    pending->done.reset();  // late answers change nothing
    for (size_t i = 0; i < pending->answers.size(); ++i) {
      // An unanswered candidate counts as failed; when none succeeded, pick stays 0 and resolved
      // stays false.
      if (pending->answers[i].value_or(false)) {
        pick = i;
        out.resolved = true;
        break;
      }
    }
  }
  out.chosen = candidates[pick].uri;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i != pick) out.unused.push_back(candidates[i].uri);
  }
  co_return out;
}

}  // namespace zvr
