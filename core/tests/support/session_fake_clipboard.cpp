/*
 * Keeps the fake clipboard's text, its read and write counts and an unreachable switch under one
 * mutex, so a test can seed content, check writes and make the clipboard fail. Reads are counted
 * before the unreachable check, so failed reads count too, while writes count only on success.
 */
#include "support/session_fake_clipboard.h"

namespace zvr::testing {

Result<std::optional<std::string>> FakeClipboard::read_text() {
  std::lock_guard g(mutex_);
  ++reads_;
  if (unreachable_) return CoreError::system("clipboard unreachable");
  return text_;
}

Result<void> FakeClipboard::write_text(const std::string& text) {
  std::lock_guard g(mutex_);
  if (unreachable_) return CoreError::system("clipboard unreachable");
  text_ = text;
  ++writes_;
  return {};
}

void FakeClipboard::set_text(std::optional<std::string> text) {
  std::lock_guard g(mutex_);
  text_ = std::move(text);
}

std::optional<std::string> FakeClipboard::text() const {
  std::lock_guard g(mutex_);
  return text_;
}

int FakeClipboard::writes() const {
  std::lock_guard g(mutex_);
  return writes_;
}

int FakeClipboard::reads() const {
  std::lock_guard g(mutex_);
  return reads_;
}

void FakeClipboard::set_unreachable(bool unreachable) {
  std::lock_guard g(mutex_);
  unreachable_ = unreachable;
}

}  // namespace zvr::testing
