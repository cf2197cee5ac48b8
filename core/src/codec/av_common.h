// What the libavcodec encoders share: error texts and the settings of every backend.
#pragma once

#include <string>

#include "codec/video_encoder.h"

struct AVCodecContext;

namespace zvr::codec {

std::string av_error_text(int code);

// Time base 1/30 s whatever the frame rate, no B-frames, key frames only when asked (`gop` frames
// apart at most where a backend needs a bound), a VBV of about one frame at the configured
// bitrate, BT.601 limited range as the conversion writes it.
void apply_common(AVCodecContext* c, int width, int height, const EncoderConfig& cfg, int gop);

}  // namespace zvr::codec
