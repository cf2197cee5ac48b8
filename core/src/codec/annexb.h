// H.264 Annex-B access units: splitting into NAL units and writing them with parameter sets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zvr::codec {

inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;

inline uint8_t nal_type(std::span<const uint8_t> nal) { return nal.empty() ? 0 : (nal[0] & 0x1f); }

// Calls `fn` for each NAL unit (without its start code) of an Annex-B byte stream, accepting
// three- and four-byte start codes. Bytes before the first start code are ignored.
template <class Fn>
void for_each_nal(std::span<const uint8_t> s, Fn&& fn) {
  const size_t n = s.size();
  // Index just after the next start code at or after `from` (n when none); *code_pos: where it begins.
  auto next_start = [&](size_t from, size_t* code_pos) {
    for (size_t i = from; i + 2 < n; ++i) {
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
        *code_pos = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
        return i + 3;
      }
    }
    *code_pos = n;
    return n;
  };
  size_t code = 0;
  size_t start = next_start(0, &code);
  while (start < n) {
    size_t next_code = 0;
    size_t next = next_start(start, &next_code);
    size_t end = next_code;
    while (end > start && s[end - 1] == 0) --end;  // trailing zero bytes belong to no unit
    if (end > start) fn(s.subspan(start, end - start));
    start = next;
  }
}

// The last sequence and picture parameter sets an encoder produced.
struct ParameterSets {
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
};

// Rewrites one access unit with four-byte start codes into `out` (cleared, capacity reused).
// When it holds an IDR slice the output starts with SPS then PPS, taken from the unit itself or,
// when the encoder did not repeat them, from `sets`; the unit's own SPS/PPS are not written twice.
// Returns whether the unit holds an IDR slice. `sets` is updated from the unit.
bool write_access_unit(std::span<const uint8_t> unit, ParameterSets& sets, std::vector<uint8_t>& out);

}  // namespace zvr::codec
