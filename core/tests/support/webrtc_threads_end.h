// The end of a test program that ran GStreamer connections: GStreamer's pool threads are ended
// before the process exits. Idle, they still hold the per-thread state the crypto library made
// for DTLS; ended, each frees it, so LeakSanitizer's exit-time scan sees no stray blocks.
#pragma once

#include <gtest/gtest.h>

namespace zvr::test {

// Joins GStreamer's task pool, stops GLib's unused pool threads and waits (bounded) until the
// process's thread count stops falling.
void end_webrtc_threads();

struct EndWebrtcThreads : ::testing::Environment {
  void TearDown() override { end_webrtc_threads(); }
};

}  // namespace zvr::test
