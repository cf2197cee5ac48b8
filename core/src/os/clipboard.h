// The system clipboard, plain text. The desktop program provides the implementation (the GUI
// toolkit owns the clipboard on its thread); the core only sees this interface.
#pragma once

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
};

// Installed once by the program at start; null until then (and in tests that install none).
void set_clipboard(std::shared_ptr<Clipboard> clipboard);
std::shared_ptr<Clipboard> clipboard();

}  // namespace zvr::os
