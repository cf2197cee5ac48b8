// The RTP header extension that tells the receiver how long it may hold a frame before showing
// it. The host sends "no delay" (minimum = maximum = 0): a remote screen is interactive, and a
// browser left to its own scheduling holds the odd frame of a sparse (still-screen) stream for
// hundreds of milliseconds although it arrived whole.
#pragma once

#include <array>
#include <cstdint>

namespace zvr::webrtc {

inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The 3 bytes of the extension: 12-bit minimum and 12-bit maximum delay, in 10 ms units, each
// clamped to the 12-bit range.
std::array<uint8_t, 3> playout_delay_bytes(uint32_t min_ms, uint32_t max_ms);

// Registers the extension as a GStreamer element so that a payloader whose caps carry
// "extmap-<id>=<kPlayoutDelayUri>" writes it on every packet. Idempotent and thread-safe; false
// when GStreamer refused the registration.
bool register_playout_delay_extension();

}  // namespace zvr::webrtc
