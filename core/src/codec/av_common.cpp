/*
 * Libavcodec helpers shared by the encoders: a return code as readable text with its number, and
 * the context settings every backend starts from.
 */
#include "codec/av_common.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace zvr::codec {

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return std::string(buf) + " (" + std::to_string(code) + ")";
}

void apply_common(AVCodecContext* c, int width, int height, const EncoderConfig& cfg, int gop) {
  int fps = static_cast<int>(std::clamp<uint32_t>(cfg.fps, 1, 240));
  // bitrate is in kbit/s, and the bit count is capped at INT_MAX.
  int64_t bits = std::min<int64_t>(static_cast<int64_t>(cfg.bitrate) * 1000, INT_MAX);
  c->width = width;
  c->height = height;
  c->time_base = AVRational{1, 30};
  c->framerate = AVRational{fps, 1};
  c->gop_size = gop;
  c->max_b_frames = 0;
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  c->color_primaries = AVCOL_PRI_SMPTE170M;
  c->color_trc = AVCOL_TRC_SMPTE170M;
  // A zero bitrate leaves the codec's own rate settings in place.
  if (bits > 0) {
    c->bit_rate = bits;
    c->rc_max_rate = bits;
    // One frame's bits: 8 000 000 at 30 fps gives 266 666, and the size is never below 1.
    c->rc_buffer_size = static_cast<int>(std::max<int64_t>(bits / fps, 1));
  }
}

}  // namespace zvr::codec
