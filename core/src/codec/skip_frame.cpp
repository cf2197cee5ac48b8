#include "codec/skip_frame.h"

#include <algorithm>

namespace zvr::codec {

namespace {

// Parameter sets are a few dozen bytes, and a slice header's first fields fit in far fewer than
// this; anything longer is not read further.
constexpr size_t kMaxReadBytes = 4096;

// The payload of a NAL unit after its header byte, without emulation prevention bytes.
std::vector<uint8_t> unescape(std::span<const uint8_t> nal) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(nal.size());
  int zeros = 0;
  for (size_t i = 1; i < nal.size(); ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  return rbsp;
}

std::vector<uint8_t> unescape_head(std::span<const uint8_t> nal) {
  return unescape(nal.first(std::min(nal.size(), kMaxReadBytes)));
}

// Appends a payload with emulation prevention bytes: no 00 00 followed by 00..03 stays.
void append_escaped(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  size_t position() const { return pos_; }

  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t bit() {
    if (pos_ >= bytes_.size() * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  // Exp-Golomb codes of at most 32 bits of value.
  uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void bit(uint32_t b) {
    cur_ = static_cast<uint8_t>((cur_ << 1) | (b & 1));
    if (++used_ == 8) flush();
  }
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    for (int i = len; i >= 0; --i) bit(static_cast<uint32_t>((x >> i) & 1));
  }
  void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }
  // The stop bit and zero bits to the byte's end.
  std::vector<uint8_t> finish() {
    bit(1);
    while (used_ != 0) bit(0);
    return std::move(bytes_);
  }

 private:
  void flush() {
    bytes_.push_back(cur_);
    cur_ = 0;
    used_ = 0;
  }
  std::vector<uint8_t> bytes_;
  uint8_t cur_ = 0;
  int used_ = 0;
};

bool has_chroma_format(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

void skip_scaling_lists(BitReader& r, int lists) {
  for (int i = 0; i < lists && r.ok(); ++i) {
    if (!r.bit()) continue;
    const int size = i < 6 ? 16 : 64;
    int last = 8, next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
      if (next != 0) next = (last + r.se() + 256) % 256;
      last = next == 0 ? last : next;
    }
  }
}

}  // namespace

std::optional<SkipFrameFormat> skip_frame_format(std::span<const uint8_t> sps_nal, std::span<const uint8_t> pps_nal) {
  SkipFrameFormat f;
  uint32_t sps_id = 0;
  {
    const std::vector<uint8_t> rbsp = unescape_head(sps_nal);
    BitReader r(rbsp);
    const uint32_t profile_idc = r.bits(8);
    r.bits(16);  // constraint flags, level
    sps_id = r.ue();
    if (has_chroma_format(profile_idc)) {
      const uint32_t chroma_format_idc = r.ue();
      if (chroma_format_idc == 3 && r.bit()) return std::nullopt;  // separate colour planes
      r.ue();                                                    // luma bit depth
      r.ue();                                                    // chroma bit depth
      r.bit();                                                   // transform bypass
      if (r.bit()) skip_scaling_lists(r, chroma_format_idc != 3 ? 8 : 12);
    }
    const uint32_t log2_max_frame_num = r.ue() + 4;
    const uint32_t poc_type = r.ue();
    const uint32_t max_num_ref_frames = r.ue();
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    const uint32_t width_mbs = r.ue() + 1;
    const uint32_t height_map_units = r.ue() + 1;
    const bool frame_mbs_only = r.bit();
    if (!r.ok() || poc_type != 2 || max_num_ref_frames != 1 || !frame_mbs_only || log2_max_frame_num > 16 || width_mbs > 1024 ||
        height_map_units > 1024) {
      return std::nullopt;
    }
    f.log2_max_frame_num = log2_max_frame_num;
    f.macroblocks = width_mbs * height_map_units;
  }
  {
    const std::vector<uint8_t> rbsp = unescape_head(pps_nal);
    BitReader r(rbsp);
    f.pps_id = r.ue();
    const uint32_t pps_sps_id = r.ue();
    const bool cabac = r.bit();
    r.bit();  // bottom_field_pic_order_in_frame_present_flag (type 2 sends no order count)
    const uint32_t slice_groups = r.ue() + 1;
    r.ue();  // num_ref_idx_l0_default_active_minus1 (the slice sets its own)
    r.ue();  // num_ref_idx_l1_default_active_minus1
    const bool weighted_pred = r.bit();
    r.bits(2);  // weighted_bipred_idc
    r.se();     // pic_init_qp_minus26
    r.se();     // pic_init_qs_minus26
    r.se();     // chroma_qp_index_offset
    f.deblocking_filter_control_present = r.bit();
    r.bit();  // constrained_intra_pred_flag
    f.redundant_pic_cnt_present = r.bit();
    if (!r.ok() || pps_sps_id != sps_id || cabac || slice_groups != 1 || weighted_pred || f.pps_id > 255) {
      return std::nullopt;
    }
  }
  return f;
}

namespace {

// Where a slice's frame_num starts in its payload, its value, and the slice's PPS id.
struct FrameNumField {
  size_t bit = 0;
  uint32_t value = 0;
  uint32_t pps_id = 0;
};
std::optional<FrameNumField> frame_num_field(const std::vector<uint8_t>& rbsp, uint32_t log2_max_frame_num) {
  BitReader r(rbsp);
  r.ue();  // first_mb_in_slice
  r.ue();  // slice_type
  FrameNumField f;
  f.pps_id = r.ue();
  f.bit = r.position();
  f.value = r.bits(static_cast<int>(log2_max_frame_num));
  if (!r.ok()) return std::nullopt;
  return f;
}

bool is_slice(std::span<const uint8_t> nal, uint32_t log2_max_frame_num) {
  if (nal.empty() || log2_max_frame_num < 4 || log2_max_frame_num > 16) return false;
  const uint8_t type = nal[0] & 0x1f;
  return type == 1 || type == 5;
}

}  // namespace

std::optional<SliceNumber> read_slice_number(std::span<const uint8_t> nal, uint32_t log2_max_frame_num) {
  if (!is_slice(nal, log2_max_frame_num)) return std::nullopt;
  // The fields read sit in the first few bytes; the rest of the slice is not copied.
  auto field = frame_num_field(unescape(nal.first(std::min<size_t>(nal.size(), 32))), log2_max_frame_num);
  if (!field) return std::nullopt;
  return SliceNumber{((nal[0] >> 5) & 3) != 0, field->pps_id, field->value};
}

bool append_renumbered_slice(std::span<const uint8_t> nal, uint32_t log2_max_frame_num, uint32_t add,
                             std::vector<uint8_t>& out) {
  if (!is_slice(nal, log2_max_frame_num)) return false;
  std::vector<uint8_t> head = unescape(nal.first(std::min<size_t>(nal.size(), 32)));
  auto field = frame_num_field(head, log2_max_frame_num);
  if (!field) return false;
  const uint64_t n = (uint64_t{field->value} + add) & ((uint64_t{1} << log2_max_frame_num) - 1);
  auto renumber = [&](std::vector<uint8_t>& rbsp) {
    for (uint32_t i = 0; i < log2_max_frame_num; ++i) {
      const size_t at = field->bit + i;
      const uint8_t m = static_cast<uint8_t>(1u << (7 - at % 8));
      if ((n >> (log2_max_frame_num - 1 - i)) & 1) rbsp[at / 8] |= m;
      else rbsp[at / 8] &= static_cast<uint8_t>(~m);
    }
  };
  // Usually the header bytes up to the end of frame_num hold no zero byte, before and after: then
  // no emulation prevention byte lies among them or follows them, and they are patched in place
  // while the rest of the slice is copied as it is.
  const size_t end = (field->bit + log2_max_frame_num + 7) / 8;
  const auto no_zero = [&] { return std::find(head.begin(), head.begin() + end, 0) == head.begin() + end; };
  if (no_zero()) {
    renumber(head);
    if (no_zero()) {
      out.push_back(nal[0]);
      out.insert(out.end(), head.begin(), head.begin() + end);
      out.insert(out.end(), nal.begin() + 1 + end, nal.end());
      return true;
    }
  }
  std::vector<uint8_t> rbsp = unescape(nal);
  renumber(rbsp);
  out.push_back(nal[0]);
  append_escaped(rbsp, out);
  return true;
}

void write_skip_frame(const SkipFrameFormat& format, uint32_t frame_num, std::vector<uint8_t>& out) {
  BitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(0);  // slice_type: P
  w.ue(format.pps_id);
  w.bits(frame_num & ((1u << format.log2_max_frame_num) - 1), static_cast<int>(format.log2_max_frame_num));
  if (format.redundant_pic_cnt_present) w.ue(0);
  w.bit(1);  // num_ref_idx_active_override_flag: one reference, the last picture
  w.ue(0);   // num_ref_idx_l0_active_minus1
  w.bit(0);  // ref_pic_list_modification_flag_l0
  w.bit(0);  // adaptive_ref_pic_marking_mode_flag: the sliding window, as the encoder's frames
  // CAVLC: no CABAC init.
  w.se(0);  // slice_qp_delta
  if (format.deblocking_filter_control_present) w.ue(1);  // no deblocking: nothing was coded
  w.ue(format.macroblocks);                               // mb_skip_run: the whole picture
  const std::vector<uint8_t> rbsp = w.finish();

  out.clear();
  out.reserve(rbsp.size() + rbsp.size() / 2 + 5);
  out.insert(out.end(), {0, 0, 0, 1, 0x41});  // nal_ref_idc 2, type 1: a non-IDR slice
  append_escaped(rbsp, out);
}

}  // namespace zvr::codec
