// Fakes for the file-transfer tests: a data channel that records texts and binary messages apart
// and can answer what the host sends (a scripted page), a virtual clock whose sleeps return at
// once, a recorder of page events, and a temporary folder.
#pragma once

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "file_transfer/sender.h"
#include "page_events.h"
#include "webrtc/data_channel.h"

namespace zvr::ft_test {

class Channel : public RTCDataChannel {
 public:
  explicit Channel(std::string label, State s = State::Open) : state_(s), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  State ready_state() const override { return state_; }
  Result<void> send_text(const std::string& t) override {
    if (state_ != State::Open) return CoreError::network("DataChannel is not opened");
    texts.push_back(t);
    if (on_text) on_text(t);
    return {};
  }
  Result<void> send_binary(std::span<const uint8_t> d) override {
    if (state_ != State::Open) return CoreError::network("DataChannel is not opened");
    frames.emplace_back(d.begin(), d.end());
    if (on_binary) on_binary(frames.back());
    return {};
  }
  uint64_t buffered_amount() const override { return buffered; }
  void close() override { state_ = State::Closed; }
  void on_open(std::function<void()> h) override { open_ = std::move(h); }
  void on_message(std::function<void(Message)> h) override { message_ = std::move(h); }
  void on_close(std::function<void()> h) override { close_ = std::move(h); }

  void open() {
    state_ = State::Open;
    if (open_) open_();
  }
  void remote_close() {
    state_ = State::Closed;
    if (close_) close_();
  }
  void deliver_text(const std::string& t) {
    if (message_) message_(Message{false, t, {}});
  }
  void deliver_binary(std::vector<uint8_t> b) {
    if (message_) message_(Message{true, {}, std::move(b)});
  }

  std::vector<std::string> texts;
  std::vector<std::vector<uint8_t>> frames;
  std::function<void(const std::string&)> on_text;
  std::function<void(const std::vector<uint8_t>&)> on_binary;
  uint64_t buffered = 0;
  State state_;

 private:
  std::string label_;
  std::function<void()> open_, close_;
  std::function<void(Message)> message_;
};

class VirtualClock : public file_transfer::TransferClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    now_ += d;
    ++sleeps;
    if (on_sleep) on_sleep();
    // Let the other jobs of the test's io_context run, as a real wait would.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  std::chrono::steady_clock::time_point now_{};
  int sleeps = 0;
  std::function<void()> on_sleep;
};

struct PageEvents : PageEventSink {
  void emit_json(const std::string& event, std::string payload) override {
    std::lock_guard g(mutex);
    events.emplace_back(event, std::move(payload));
  }
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard g(mutex);
    std::vector<std::string> out;
    for (auto& [e, p] : events) {
      if (e == name) out.push_back(p);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zvr-ft-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}
inline std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}
inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Deterministic content of `n` bytes.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace zvr::ft_test
