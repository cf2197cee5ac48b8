// An in-memory system clipboard for the clipboard channel tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "os/clipboard.h"

namespace zvr::testing {

class FakeClipboard : public os::Clipboard {
 public:
  Result<std::optional<std::string>> read_text() override;
  Result<void> write_text(const std::string& text) override;

  void set_text(std::optional<std::string> text);  // nullopt: no text (empty, or an image only)
  std::optional<std::string> text() const;
  int writes() const;
  int reads() const;
  void set_unreachable(bool unreachable);  // reads and writes fail

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  int writes_ = 0;
  int reads_ = 0;
  bool unreachable_ = false;
};

}  // namespace zvr::testing
