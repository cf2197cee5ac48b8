// RTP SSRCs the host's payloaders use. Fixed so that the answer never carries an unknown SSRC and
// so that statistics entries can be told apart (webrtcbin mislabels `kind` under BUNDLE).
#pragma once

#include <cstdint>

namespace zvr {

inline constexpr uint32_t kVideoSsrc = 0x5A560001;          // "screen"
inline constexpr uint32_t kFoveatedVideoSsrc = 0x5A560002;  // "foveated"
inline constexpr uint32_t kAudioSsrc = 0x5A560003;          // "audio"

}  // namespace zvr
