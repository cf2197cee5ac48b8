// The rectangle of the monitor the capture shows, in desktop pixels: written by the capture
// thread each time it starts capturing a monitor, read by input to map the controller's
// normalised pointer positions. W and H are 0 until a monitor has been captured; the values
// outlive the session.
#pragma once

#include <atomic>
#include <cstdint>

namespace zvr::video {

inline std::atomic<int32_t> TARGET_MONITOR_X{0};
inline std::atomic<int32_t> TARGET_MONITOR_Y{0};
inline std::atomic<uint32_t> TARGET_MONITOR_W{0};
inline std::atomic<uint32_t> TARGET_MONITOR_H{0};

}  // namespace zvr::video
