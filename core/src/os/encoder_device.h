// What the machine offers the video encoder: a hardware encoding device, and how many cores the
// encoder's threads may use.
#pragma once

#include <optional>
#include <string>

namespace zvr::os {

// The device a hardware H.264 encoder opens (a DRM render node here), when one is present and
// usable by this process.
std::optional<std::string> hardware_encoder_device();

// The cores this process may run on (not all the machine's when it is pinned); at least 1.
int usable_cpu_count();

}  // namespace zvr::os
