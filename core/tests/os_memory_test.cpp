// Returning freed memory to the system: what a thread that has ended left free in its heap goes
// back, which is what keeps a host flat over many sessions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "os/memory.h"
#include "support/process_resources.h"

namespace zvr {
namespace {

TEST(ReleaseFreeMemory, GivesBackWhatAnEndedThreadFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine, not in the heaps";
#endif
  // 64 MB in blocks below the allocator's direct-mapping size, every eighth kept: the free ones
  // cannot merge into the heap's top, so the allocator would keep them resident for good.
  constexpr size_t kBlock = 32 * 1024;
  constexpr size_t kBlocks = 2048;
  std::vector<void*> kept;
  std::thread([&] {
    std::vector<void*> blocks(kBlocks);
    for (auto& b : blocks) {
      b = std::malloc(kBlock);
      ASSERT_NE(b, nullptr);
      std::memset(b, 0x5a, kBlock);
    }
    for (size_t i = 0; i < kBlocks; ++i) {
      if (i % 8 == 0) kept.push_back(blocks[i]);
      else std::free(blocks[i]);
    }
  }).join();
  const size_t before = test::process_resources().rss_kb;
  os::release_free_memory();
  const size_t after = test::process_resources().rss_kb;
  const size_t freed_kb = kBlock * (kBlocks - kept.size()) / 1024;  // 56 MB
  EXPECT_GE(before, after + freed_kb / 2) << "resident before: " << before << " kB, after: " << after << " kB";
  for (void* b : kept) std::free(b);
}

}  // namespace
}  // namespace zvr
