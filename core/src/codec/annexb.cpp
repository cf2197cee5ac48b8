/*
 * Rewrites an Annex-B access unit in two passes over its NAL units: the first stores its SPS and
 * PPS in `sets` and notes an IDR slice, and the second writes the units.
 */
#include "codec/annexb.h"

namespace zvr::codec {

namespace {
void put_nal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}
}  // namespace

bool write_access_unit(std::span<const uint8_t> unit, ParameterSets& sets, std::vector<uint8_t>& out) {
  out.clear();
  bool idr = false;
  for_each_nal(unit, [&](std::span<const uint8_t> nal) {
    switch (nal_type(nal)) {
      case kNalSps: sets.sps.assign(nal.begin(), nal.end()); break;
      case kNalPps: sets.pps.assign(nal.begin(), nal.end()); break;
      case kNalIdr: idr = true; break;
      default: break;
    }
  });
  out.reserve(unit.size() + sets.sps.size() + sets.pps.size() + 100);
  // Sets carried by this very unit were stored by the first pass, so they are the ones that lead
  // here.
  if (idr) {
    if (!sets.sps.empty()) put_nal(out, sets.sps);
    if (!sets.pps.empty()) put_nal(out, sets.pps);
  }
  for_each_nal(unit, [&](std::span<const uint8_t> nal) {
    uint8_t t = nal_type(nal);
    // Already written in front, so they are not repeated.
    if (idr && (t == kNalSps || t == kNalPps)) return;
    put_nal(out, nal);
  });
  return idr;
}

}  // namespace zvr::codec
