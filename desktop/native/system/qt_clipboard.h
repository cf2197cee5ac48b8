// os::Clipboard on Qt's clipboard. QClipboard belongs to the GUI thread. The asynchronous calls
// (what the session uses) hand the work to the GUI thread and return at once; the synchronous
// ones, for callers already on a blocking thread, wait for it (bounded, so a GUI thread that is
// busy or gone gives an error instead of a hang). Install with
// os::set_clipboard(std::make_shared<QtClipboard>()) once the QApplication exists, and call
// close() when its event loop has ended.
#pragma once

#include <chrono>
#include <memory>

#include "os/clipboard.h"

namespace zvr::desktop {

class QtClipboard final : public os::Clipboard {
 public:
  // Longer than Qt's own wait for another X client's clipboard answer (5 s), so that a slow
  // owner gives Qt's answer rather than ours.
  explicit QtClipboard(std::chrono::milliseconds gui_timeout = std::chrono::seconds(8));
  Result<std::optional<std::string>> read_text() override;
  Result<void> write_text(const std::string& text) override;
  void read_text_async(ReadDone done) override;
  void write_text_async(std::string text, WriteDone done) override;

  // The GUI thread runs no more events: calls waiting for it fail now, later calls at once.
  void close();

  struct Shared;

 private:
  std::chrono::milliseconds gui_timeout_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zvr::desktop
