// A small X client for input tests: one mapped window that holds the keyboard focus and records
// every key press as the text Xutf8LookupString gives for it (Return gives "\r").
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvr::test {

class X11TextClient {
 public:
  struct Press {
    unsigned long keysym = 0;
    std::string text;  // UTF-8; empty for keys that produce no text (Shift...)
  };

  // Opens its own connection to `display` (":N"), creates a window, maps it and gives it the input
  // focus. Throws std::runtime_error on failure.
  explicit X11TextClient(const std::string& display);
  ~X11TextClient();
  X11TextClient(const X11TextClient&) = delete;
  X11TextClient& operator=(const X11TextClient&) = delete;

  // Everything typed so far, concatenated.
  std::string text() const;
  std::vector<Press> presses() const;
  void clear();

  // Waits until `pred(text())` holds; false on timeout.
  bool wait_until(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until text() == expected; false on timeout (text() then tells what arrived).
  bool wait_for_text(const std::string& expected,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Takes the input focus back (e.g. after another window was shown).
  void focus();
  // Whether the server's input focus is on this client's window right now.
  bool has_focus() const;
  unsigned long window() const { return window_; }

 private:
  void run();

  void* dpy_ = nullptr;  // Display*
  unsigned long window_ = 0;
  void* im_ = nullptr;   // XIM
  void* ic_ = nullptr;   // XIC
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Press> presses_;
};

}  // namespace zvr::test
