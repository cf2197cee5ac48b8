// An H.264 frame that repeats the picture before it, written without an encoder: one P slice whose
// macroblocks are all skipped (no motion, no residual), so the decoder copies its last reference
// picture exactly. It is a non-reference frame, which leaves the decoder's references, and so the
// encoder's view of them, untouched: the encoder's next frame predicts from the same picture it
// would have without it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zvr::codec {

// What a skipped frame's slice header needs from the encoder's parameter sets.
struct SkipFrameFormat {
  uint32_t pps_id = 0;
  uint32_t log2_max_frame_num = 4;
  uint32_t macroblocks = 0;  // per picture
  bool redundant_pic_cnt_present = false;
  bool deblocking_filter_control_present = false;
};

// Reads the format from an SPS and PPS NAL unit (without start codes). nullopt when the sets are
// malformed or use what a skipped frame here does not cover: CABAC, slice groups, field coding,
// separate colour planes, weighted prediction, or a picture order other than type 2 (type 2
// derives the order from frame_num, so a frame can be added between two without renumbering).
std::optional<SkipFrameFormat> skip_frame_format(std::span<const uint8_t> sps, std::span<const uint8_t> pps);

// A slice's reference flag and frame_num, read from its NAL unit (types 1 and 5).
struct SliceNumber {
  bool reference = false;
  uint32_t pps_id = 0;
  uint32_t frame_num = 0;
};
std::optional<SliceNumber> read_slice_number(std::span<const uint8_t> nal, uint32_t log2_max_frame_num);

// Writes one Annex-B access unit (a four-byte start code and the slice) into `out` (cleared
// first): the skipped frame that follows a reference frame numbered `last_reference_frame_num`.
void write_skip_frame(const SkipFrameFormat& format, uint32_t last_reference_frame_num, std::vector<uint8_t>& out);

}  // namespace zvr::codec
