// An H.264 frame that repeats the picture before it, written without an encoder: one P slice whose
// macroblocks are all skipped (no motion, no residual), so the decoder copies its reference
// picture exactly. It is a reference frame like the encoder's own, so repeats can follow one
// another; the encoder does not know of them, so its later slices are renumbered past them. With
// a single reference picture the decoder's reference then holds the same pixels the encoder
// predicts from.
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
// malformed or use what a skipped frame here does not cover: more than one reference picture,
// CABAC, slice groups, field coding, separate colour planes, weighted prediction, or a picture
// order other than type 2 (type 2 derives the order from frame_num alone, so renumbering keeps
// it in step).
std::optional<SkipFrameFormat> skip_frame_format(std::span<const uint8_t> sps, std::span<const uint8_t> pps);

// A slice's reference flag and frame_num, read from its NAL unit (types 1 and 5).
struct SliceNumber {
  bool reference = false;
  uint32_t pps_id = 0;
  uint32_t frame_num = 0;
};
std::optional<SliceNumber> read_slice_number(std::span<const uint8_t> nal, uint32_t log2_max_frame_num);

// Appends `nal` to `out` with its frame_num raised by `add` (modulo its range); false, with `out`
// unchanged, when the slice header cannot be read.
bool append_renumbered_slice(std::span<const uint8_t> nal, uint32_t log2_max_frame_num, uint32_t add,
                             std::vector<uint8_t>& out);

// Writes one Annex-B access unit (a four-byte start code and the slice) into `out` (cleared
// first): the skipped frame numbered `frame_num`.
void write_skip_frame(const SkipFrameFormat& format, uint32_t frame_num, std::vector<uint8_t>& out);

}  // namespace zvr::codec
