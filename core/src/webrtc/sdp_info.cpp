/*
 * Parses SDP text with GStreamer's SDP library and reduces each m-line, in order, to an SdpMedia
 * entry. formats_of joins an m-line's format list with its rtpmap and fmtp attributes. fmtp_param
 * and extmap_id each read a single value out of the attributes. parse_sdp runs cheap text checks
 * first, then chooses the H.264 or Opus payload type per m-line. count_video_mlines reuses
 * parse_sdp.
 */
#include "webrtc/sdp_info.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "webrtc/playout_delay_extension.h"

namespace zvr::webrtc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f" -> value of `key`.
std::string fmtp_param(std::string_view params, std::string_view key) {
  // Matching ignores case, and the value comes back lower-cased. For example,
  // "packetization-mode=1; Profile-Level-Id=42E01F" with key "profile-level-id" gives "42e01f". A
  // missing key gives an empty string.
  std::string p = lower(params);
  std::string k = lower(key) + "=";
  size_t pos = 0;
  while (pos < p.size()) {
    size_t end = p.find(';', pos);
    if (end == std::string::npos) end = p.size();
    std::string item = p.substr(pos, end - pos);
    size_t s = item.find_first_not_of(' ');
    if (s != std::string::npos) item = item.substr(s);
    if (item.rfind(k, 0) == 0) return item.substr(k.size());
    pos = end + 1;
  }
  return {};
}

struct Format {
  int pt;
  std::string encoding;  // lower case "h264/90000", "opus/48000/2"
  std::string fmtp;
};

std::vector<Format> formats_of(const GstSDPMedia* m) {
  std::vector<Format> out;
  for (guint i = 0; i < gst_sdp_media_formats_len(m); ++i) {
    const char* f = gst_sdp_media_get_format(m, i);
    if (!f) continue;
    char* end = nullptr;
    long pt = std::strtol(f, &end, 10);
    // Formats that are not a number from 0 to 127 are skipped.
    if (end == f || pt < 0 || pt > 127) continue;
    out.push_back({static_cast<int>(pt), {}, {}});
  }
  for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (!a || !a->key || !a->value) continue;
    std::string_view key(a->key);
    if (key != "rtpmap" && key != "fmtp") continue;
    std::string_view v(a->value);
    size_t sp = v.find(' ');
    if (sp == std::string_view::npos) continue;
    // Attributes for payload types missing from the format list change nothing; a later attribute
    // for the same type overwrites an earlier one.
    int pt = std::atoi(std::string(v.substr(0, sp)).c_str());
    for (auto& f : out) {
      if (f.pt != pt) continue;
      if (key == "rtpmap") f.encoding = lower(v.substr(sp + 1));
      else f.fmtp = std::string(v.substr(sp + 1));
    }
  }
  return out;
}

// The id of "a=extmap:<id>[/<direction>] <uri>" for `uri`; ids outside 1-255 are ignored.
std::optional<int> extmap_id(const GstSDPMedia* m, std::string_view uri) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (!a || !a->key || !a->value || std::string_view(a->key) != "extmap") continue;
    std::string_view v(a->value);
    size_t sp = v.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view rest = v.substr(sp + 1);
    rest = rest.substr(0, rest.find(' '));  // extension attributes may follow the URI
    if (rest != uri) continue;
    // The id ends at the first '/' or at the space, whichever comes first: "3/sendrecv <uri>"
    // gives "3".
    std::string_view id = v.substr(0, std::min(sp, v.find('/')));
    if (id.empty() || id.size() > 3 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int n = std::atoi(std::string(id).c_str());
    if (n >= 1 && n <= 255) return n;
  }
  return std::nullopt;
}

}  // namespace

Result<SdpInfo> parse_sdp(std::string_view text) {
  // These text checks come before the library parse so that each fault gets its own message.
  if (text.rfind("v=0", 0) != 0) return CoreError::network("invalid SDP: it does not start with v=0");
  if (text.find("\nm=") == std::string_view::npos) return CoreError::network("invalid SDP: no media description (m=)");
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(std::string(text).c_str(), &raw) != GST_SDP_OK || !raw) {
    return CoreError::network("invalid SDP: parse error");
  }
  std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> msg(raw, &gst_sdp_message_free);
  if (gst_sdp_message_medias_len(msg.get()) == 0) return CoreError::network("invalid SDP: no media description (m=)");

  const char* session_ufrag = gst_sdp_message_get_attribute_val(msg.get(), "ice-ufrag");
  SdpInfo info;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg.get(), i);
    SdpMedia out;
    out.kind = gst_sdp_media_get_media(m) ? gst_sdp_media_get_media(m) : "";
    // Port 0 marks an m-line the offerer has rejected.
    out.rejected = gst_sdp_media_get_port(m) == 0;
    if (const char* mid = gst_sdp_media_get_attribute_val(m, "mid")) out.mid = mid;
    const char* ufrag = gst_sdp_media_get_attribute_val(m, "ice-ufrag");
    // An m-line without its own ufrag inherits the session-level one.
    if (!ufrag) ufrag = session_ufrag;
    if (ufrag) out.ice_ufrag = ufrag;
    if (out.kind == "video") {
      std::optional<int> fallback;
      std::string fallback_fmtp;
      for (const auto& f : formats_of(m)) {
        // The first format with profile-level-id 42e01f wins. Otherwise the first six-digit 42e0xx
        // is used. For example, formats 106 (42e020) and 108 (42e01f) give 108. Only "h264/90000"
        // with packetization-mode 1 is considered.
        if (f.encoding != "h264/90000" || fmtp_param(f.fmtp, "packetization-mode") != "1") continue;
        std::string plid = fmtp_param(f.fmtp, "profile-level-id");
        if (plid == "42e01f") {
          out.h264_pt = f.pt;
          out.h264_fmtp = f.fmtp;
          break;
        }
        // Another constrained-baseline level still decodes what the encoder produces.
        if (!fallback && plid.size() == 6 && plid.rfind("42e0", 0) == 0) {
          fallback = f.pt;
          fallback_fmtp = f.fmtp;
        }
      }
      if (!out.h264_pt && fallback) {
        out.h264_pt = fallback;
        out.h264_fmtp = fallback_fmtp;
      }
      out.playout_delay_ext = extmap_id(m, kPlayoutDelayUri);
    } else if (out.kind == "audio") {
      for (const auto& f : formats_of(m)) {
        // The match is exact on the lower-cased rtpmap value, so only two-channel 48 kHz Opus is
        // taken.
        if (f.encoding == "opus/48000/2") {
          out.opus_pt = f.pt;
          break;
        }
      }
    }
    info.media.push_back(std::move(out));
  }
  return info;
}

size_t count_video_mlines(std::string_view text) {
  auto info = parse_sdp(text);
  // Any SDP that parse_sdp rejects counts as having no video m-lines.
  if (!info) return 0;
  return std::count_if(info->media.begin(), info->media.end(), [](const SdpMedia& m) { return m.kind == "video"; });
}

}  // namespace zvr::webrtc
