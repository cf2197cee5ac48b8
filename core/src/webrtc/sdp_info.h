// What the wrapper needs to know about an SDP: its m-lines in order, with the payload types that
// the host's tracks must use and the identifiers that candidates carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"

namespace zvr::webrtc {

struct SdpMedia {
  std::string kind;        // "video", "audio", "application", ...
  std::string mid;         // empty when the m-line has none
  std::string ice_ufrag;   // the m-line's, else the session's
  bool rejected = false;   // port 0
  std::optional<int> h264_pt;  // packetization-mode=1, constrained baseline (42e01f preferred)
  std::string h264_fmtp;
  std::optional<int> opus_pt;  // opus/48000/2
  std::optional<int> playout_delay_ext;  // a=extmap id of the playout-delay extension (1-255)
};

struct SdpInfo {
  std::vector<SdpMedia> media;
};

// Checks what webrtcbin does not: the text starts with "v=0", has at least one "m=" line and
// parses. The error text is what a page sees.
Result<SdpInfo> parse_sdp(std::string_view text);

// Number of video m-lines, or 0 when the text is not a usable SDP.
size_t count_video_mlines(std::string_view text);

}  // namespace zvr::webrtc
