// The system clipboard, plain text. The desktop program provides the implementation (the GUI
// toolkit owns the clipboard on its thread); the core only sees this interface.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core_error.h"

namespace zvr::os {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // nullopt when the clipboard holds no text.
  virtual Result<std::optional<std::string>> read_text() = 0;
  virtual Result<void> write_text(const std::string& text) = 0;

  // The same without waiting: `done` runs once with the outcome, on whichever thread has it
  // (possibly inside the call). The session's handlers use only these, so a clipboard owner that
  // is slow to answer never holds a runtime worker. The defaults run the calls above inline, for
  // clipboards that answer at once.
  using ReadDone = std::function<void(Result<std::optional<std::string>>)>;
  using WriteDone = std::function<void(Result<void>)>;
  virtual void read_text_async(ReadDone done) { done(read_text()); }
  virtual void write_text_async(std::string text, WriteDone done) { done(write_text(text)); }
};

// Installed once by the program at start; null until then (and in tests that install none).
void set_clipboard(std::shared_ptr<Clipboard> clipboard);
std::shared_ptr<Clipboard> clipboard();

}  // namespace zvr::os
