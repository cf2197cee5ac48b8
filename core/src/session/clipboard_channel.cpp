#include "session/clipboard_channel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "os/clipboard.h"
#include "runtime.h"
#include "session/system_control.h"
#include "util/channels.h"
#include "util/json.h"
#include "util/utf8.h"

namespace zvr {

namespace {

// The last clipboard text that crossed the channel in either direction. Stays locked while a
// push is being sent, so an arriving push waits for that send before it records its text.
//
// A read of the host's clipboard answered after the controller pushed a text may predate that
// text landing (the owner answers late, writes and reads may pass each other): what it gives
// must not go back to the controller. So pushes are numbered, and a read counts only when no push
// arrived while it ran and every push before it had been written (or its write given up on).
struct LastClipboardText {
  std::mutex mutex;
  std::string text;
  uint64_t pushes_received = 0;
  uint64_t pushes_written = 0;
  std::chrono::steady_clock::time_point last_push{};
};

// How long a push's write may stay unanswered before reads count again without it.
constexpr auto kWriteLimit = std::chrono::seconds(8);

// Taken under the mutex before a read: the push count the read is measured against, or nullopt
// while a write may still change the clipboard.
std::optional<uint64_t> read_window(LastClipboardText& last) {
  if (last.pushes_written != last.pushes_received && std::chrono::steady_clock::now() - last.last_push < kWriteLimit) {
    return std::nullopt;
  }
  return last.pushes_received;
}

void err_line(const std::string& line) { std::cerr << line + "\n" << std::flush; }

// How long a poll pass waits for the clipboard's owner before it counts as "no text".
constexpr auto kReadLimit = std::chrono::seconds(8);

// Reads the host's clipboard without holding the thread: the poll awaits the answer, bounded.
boost::asio::awaitable<std::optional<std::string>> read_host_text() {
  auto clipboard = os::clipboard();
  if (!clipboard) co_return std::nullopt;
  auto [tx, rx] = util::make_oneshot<std::optional<std::string>>();
  struct Answer {
    explicit Answer(util::OneShotSender<std::optional<std::string>> t) : tx(std::move(t)) {}
    std::mutex mutex;
    bool done = false;
    std::optional<std::string> text;
    util::OneShotSender<std::optional<std::string>> tx;
  };
  auto answer = std::make_shared<Answer>(std::move(tx));
  clipboard->read_text_async([answer](Result<std::optional<std::string>> r) {
    std::optional<std::string> text = r ? std::move(*r) : std::nullopt;
    std::lock_guard g(answer->mutex);
    answer->done = true;
    answer->text = text;
    answer->tx.send(std::move(text));
  });
  {
    // Answered inside the call (a clipboard that answers at once): no need to wait.
    std::lock_guard g(answer->mutex);
    if (answer->done) co_return std::move(answer->text);
  }
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kReadLimit);
  auto got = co_await (rx.recv() || timer.async_wait(boost::asio::use_awaitable));
  if (got.index() != 0) co_return std::nullopt;
  auto value = std::get<0>(std::move(got));
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

std::string push_message(const std::string& text) {
  return json::write_sorted({{"text", text}, {"type", "clipboard_push"}});
}

size_t char_count(const std::string& text) {
  size_t n = 0;
  util::for_each_code_point(text, [&](char32_t, std::string_view, bool) { ++n; });
  return n;
}

void log_oversized(const std::string& message) {
  err_line("[clipboard] 剪貼簿文字過大 (" + std::to_string(message.size()) + " bytes)，超過資料通道上限，略過同步");
}

boost::asio::awaitable<void> clipboard_poll(std::shared_ptr<RTCDataChannel> channel,
                                            std::shared_ptr<LastClipboardText> last,
                                            std::shared_ptr<const std::atomic<bool>> running,
                                            std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::optional<std::string> skipped;  // the oversized text already reported
  for (;;) {
    if (!running->load(std::memory_order_acquire)) co_return;
    if (channel->ready_state() != RTCDataChannel::State::Open) co_return;
    std::optional<uint64_t> window;
    {
      std::lock_guard g(last->mutex);
      window = read_window(*last);
    }
    std::optional<std::string> text;
    if (window) text = co_await read_host_text();
    if (text && !text->empty()) {
      std::unique_lock lock(last->mutex);
      if (*text != last->text && last->pushes_received == *window) {
        std::string message = push_message(*text);
        if (message.size() > kMaxDataChannelMessage) {
          lock.unlock();
          if (skipped != *text) log_oversized(message);
          skipped = std::move(*text);
        } else {
          last->text = *text;
          auto sent = channel->send_text(message);
          if (!sent) {
            err_line("[clipboard] 推送 host 剪貼簿至 client 失敗: " + sent.error().message());
            co_return;
          }
        }
      }
    }
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Answers a request once the clipboard's owner has answered, on whichever thread that is. A read
// that may predate the controller's last push is answered with that push's text, which is what the
// clipboard holds once it has landed.
void answer_request(const std::weak_ptr<RTCDataChannel>& weak, const std::shared_ptr<LastClipboardText>& last,
                    std::optional<uint64_t> window, Result<std::optional<std::string>> read) {
  std::string text;
  {
    std::lock_guard g(last->mutex);
    if (!window || last->pushes_received != *window) {
      text = last->text;
    } else if (read && *read) {
      text = **read;
    } else {
      return;
    }
  }
  std::string message = push_message(text);
  if (message.size() > kMaxDataChannelMessage) {
    log_oversized(message);
    return;
  }
  auto channel = weak.lock();
  if (!channel) return;
  std::lock_guard g(last->mutex);
  last->text = text;
  auto sent = channel->send_text(message);
  if (!sent) err_line("[clipboard] 回傳 host 剪貼簿至 client 失敗: " + sent.error().message());
}

void on_clipboard_message(const std::weak_ptr<RTCDataChannel>& weak, const std::shared_ptr<LastClipboardText>& last,
                          const RTCDataChannel::Message& raw) {
  auto msg = decode_control_message(raw);
  if (!msg) return;
  if (msg->type == "clipboard_push") {
    auto it = msg->body.find("text");
    if (it == msg->body.end() || !it->is_string()) return;
    std::string text = it->get<std::string>();
    auto clipboard = os::clipboard();
    uint64_t number = 0;
    {
      std::lock_guard g(last->mutex);
      last->text = text;
      number = ++last->pushes_received;
      last->last_push = std::chrono::steady_clock::now();
      if (!clipboard) last->pushes_written = number;
    }
    if (!clipboard) return;
    size_t chars = char_count(text);
    clipboard->write_text_async(std::move(text), [chars, last, number](Result<void> written) {
      {
        std::lock_guard g(last->mutex);
        last->pushes_written = std::max(last->pushes_written, number);
      }
      if (!written) return;  // the clipboard could not be opened: nothing is logged
      err_line("[clipboard] 已同步剪貼簿內容 (" + std::to_string(chars) + " 字元)");
    });
  } else if (msg->type == "clipboard_request") {
    auto clipboard = os::clipboard();
    if (!clipboard) return;
    std::optional<uint64_t> window;
    {
      std::lock_guard g(last->mutex);
      window = read_window(*last);
    }
    clipboard->read_text_async([weak, last, window](Result<std::optional<std::string>> read) {
      answer_request(weak, last, window, std::move(read));
    });
  }
}

}  // namespace

void install_clipboard_channel_handlers(const std::shared_ptr<RTCDataChannel>& channel,
                                        std::shared_ptr<const std::atomic<bool>> session_running,
                                        boost::asio::any_io_executor executor,
                                        std::chrono::milliseconds poll_interval) {
  auto last = std::make_shared<LastClipboardText>();
  std::weak_ptr<RTCDataChannel> weak = channel;
  channel->on_message([weak, last](RTCDataChannel::Message raw) { on_clipboard_message(weak, last, raw); });
  // One poll per channel, whether the stack reports the open state before or after this point.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto start_poll = [weak, last, started, running = std::move(session_running), executor = std::move(executor),
                     poll_interval] {
    auto channel = weak.lock();
    if (!channel || started->exchange(true)) return;
    spawn_task(executor, clipboard_poll(std::move(channel), last, running, poll_interval), "clipboard poll");
  };
  channel->on_open(start_poll);
  if (channel->ready_state() == RTCDataChannel::State::Open) start_poll();
}

}  // namespace zvr
