// A small X client for input tests: one focused window over the whole screen that records the
// text of key presses and the buttons pressed on it, plus queries of pointer and keyboard state.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace zvr::test {

class InputTestWindow {
 public:
  // Connects to `display` (":N"), maps the window and gives it the keyboard focus. Throws on failure.
  explicit InputTestWindow(const std::string& display);
  ~InputTestWindow();
  InputTestWindow(const InputTestWindow&) = delete;
  InputTestWindow& operator=(const InputTestWindow&) = delete;

  // Reads events until `done()` holds or the timeout passes; returns `done()`.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Reads what has arrived so far (after a round trip to the server).
  void pump();

  const std::string& text() const { return text_; }  // UTF-8 of the key presses' characters
  const std::vector<unsigned>& button_presses() const { return presses_; }
  void clear();

  struct Pointer {
    int x = 0, y = 0;
    unsigned mask = 0;  // Button1Mask...
  };
  Pointer pointer() const;
  // True when the key that `keysym` maps to is down (XQueryKeymap).
  bool key_down(unsigned long keysym) const;
  // Keycodes currently down.
  std::vector<int> keys_down() const;

 private:
  Display* dpy_ = nullptr;
  unsigned long window_ = 0;
  std::string text_;
  std::vector<unsigned> presses_;
};

}  // namespace zvr::test
