// A hardware H.264 encoder behind one small interface, so that the software encoder can stand in
// for it when it opens but then fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/video_encoder.h"
#include "core_error.h"

struct AVFrame;

namespace zvr::codec {

class HardwareSession {
 public:
  virtual ~HardwareSession() = default;
  // The libavcodec encoder's name, for logs ("h264_vaapi").
  virtual const std::string& name() const = 0;
  // Encodes one NV12 frame at the opened size; `frame`'s pts and picture type are the caller's.
  // The output (possibly none) is appended to `packet`.
  virtual Result<void> encode(const AVFrame& frame, std::vector<uint8_t>& packet) = 0;
};

// Opens a hardware encoder at `width` × `height`; null when there is none (then `why` stays empty)
// or it cannot be opened (then `why` says why).
using HardwareOpener = std::function<std::unique_ptr<HardwareSession>(int width, int height, const EncoderConfig&,
                                                                      std::string* why)>;

// VAAPI on the machine's render node.
std::unique_ptr<HardwareSession> open_vaapi_session(int width, int height, const EncoderConfig& config,
                                                    std::string* why);

}  // namespace zvr::codec
