// Any bytes as the password guard's state file: read within its bounds, never trusted further.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "security/password_guard.h"

// Whatever the bytes, the state read back must stay within every bound the guard sets, measured
// against one fixed clock value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zvr::security::GuardLimits limits;
  const int64_t now = 1'800'000'000'000;
  auto st = zvr::security::read_guard_state(bytes, limits, now);
  // The reader must cap both lists at the guard's limits, whatever the bytes.
  if (st.known.size() > limits.max_known || st.sources.size() > limits.max_tracked) std::abort();
  for (const auto& id : st.known) {
    if (id.empty() || id.size() > 64) std::abort();
  }
  for (const auto& [id, r] : st.sources) {
    // No lockout may end later than the longest lockout past the fixed clock.
    if (r.blocked_until > now + limits.max_lockout.count() || r.strikes < 0 || r.strikes > 64) std::abort();
  }
  // Tokens are checked only for an undamaged read: within 0..unknown_burst and stamped no later
  // than the clock.
  if (!st.damaged && (st.tokens < 0 || st.tokens > limits.unknown_burst || st.tokens_at > now)) std::abort();
  // A damaged read must say what it skipped.
  if (st.damaged && st.skipped.empty()) std::abort();
  return 0;
}
