#include "os/clipboard.h"

#include <mutex>

namespace zvr::os {

namespace {
std::mutex g_mutex;
std::shared_ptr<Clipboard> g_clipboard;
}  // namespace

void set_clipboard(std::shared_ptr<Clipboard> clipboard) {
  std::lock_guard g(g_mutex);
  g_clipboard = std::move(clipboard);
}

std::shared_ptr<Clipboard> clipboard() {
  std::lock_guard g(g_mutex);
  return g_clipboard;
}

}  // namespace zvr::os
