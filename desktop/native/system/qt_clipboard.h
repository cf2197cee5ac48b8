// os::Clipboard on Qt's clipboard. QClipboard belongs to the GUI thread: calls from other threads
// are carried out there and waited for (bounded, so a GUI thread that is busy or gone gives an
// error instead of a hang). Install with os::set_clipboard(std::make_shared<QtClipboard>()) once
// the QApplication exists.
#pragma once

#include <chrono>

#include "os/clipboard.h"

namespace zvr::desktop {

class QtClipboard final : public os::Clipboard {
 public:
  // Longer than Qt's own wait for another X client's clipboard answer (5 s), so that a slow
  // owner gives Qt's answer rather than ours.
  explicit QtClipboard(std::chrono::milliseconds gui_timeout = std::chrono::seconds(8));
  Result<std::optional<std::string>> read_text() override;
  Result<void> write_text(const std::string& text) override;

 private:
  std::chrono::milliseconds gui_timeout_;
};

}  // namespace zvr::desktop
