// Types text on the host's keyboard as if a user did: used to enter the account password at a
// locked screen and for text input from the controller. No child process: the text never shows
// up in a process list.
#pragma once

#include <memory>
#include <string_view>

#include "core_error.h"

namespace zvr::os {

class KeyboardTyper {
 public:
  virtual ~KeyboardTyper() = default;
  // Types every code point of a UTF-8 text, whole and in order.
  virtual Result<void> type_text(std::string_view utf8) = 0;
  // Presses and releases Return.
  virtual Result<void> press_return() = 0;
  // The connection to the display went away: a failed text was not typed at all, and a new
  // typer may connect.
  virtual bool lost() const { return false; }

  // The platform's typer (X11 on Linux); an error when there is no display.
  static Result<std::unique_ptr<KeyboardTyper>> create();
};

}  // namespace zvr::os
