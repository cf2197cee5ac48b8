// PulseAudio backend of the system-sound capture: records the default sink's monitor source
// through a threaded main loop, so no call ever waits on the server without a time limit. While
// nothing plays into that sink the record stream is corked and the capture delivers silence itself.
#pragma once

#include "os/audio_source.h"

namespace zvr::os::linux_pulse {

std::unique_ptr<AudioCapture> start_capture(const AudioFormat& format, AudioCaptureCallbacks callbacks,
                                            AudioCaptureError* error);

}  // namespace zvr::os::linux_pulse
