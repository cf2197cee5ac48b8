// Exact heap accounting for memory-bound tests: replaces the program's operator new and delete
// with ones that count live bytes. Include it in one source file of a test program only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zvr::test {
namespace heap_counter_detail {
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};
}  // namespace heap_counter_detail

// Bytes live on the heap now.
size_t heap_live() { return heap_counter_detail::live.load(); }

// Starts a measurement: the peak restarts from what is live now, which is returned.
size_t heap_mark() {
  size_t now = heap_counter_detail::live.load();
  heap_counter_detail::peak = now;
  return now;
}

// The most bytes live at once since the last mark.
size_t heap_peak() { return heap_counter_detail::peak.load(); }

}  // namespace zvr::test

void* operator new(size_t n) {
  using namespace zvr::test::heap_counter_detail;
  void* p = std::malloc(n + 16);  // 16: keeps the alignment new guarantees
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  size_t now = live += n;
  size_t high = peak.load();
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  void* base = static_cast<char*>(p) - 16;
  zvr::test::heap_counter_detail::live -= *static_cast<size_t*>(base);
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
