/*
 * Defines a GStreamer RTP header extension element for the playout-delay URI, plus the byte
 * packing it writes. Its write hook always writes a zero minimum and zero maximum delay, and its
 * read hook accepts whatever arrives. class_init attaches the URI.
 * register_playout_delay_extension registers the element type once, so that a payloader whose caps
 * carry a matching extmap field can find the extension by that URI.
 */
#include "webrtc/playout_delay_extension.h"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zvr::webrtc {

// For example, min 100 ms and max 250 ms give lo 10 (0x00a) and hi 25 (0x019), so the bytes are
// 0x00, 0xa0, 0x19. A delay above 40950 ms is clamped to 0xfff.
std::array<uint8_t, 3> playout_delay_bytes(uint32_t min_ms, uint32_t max_ms) {
  const uint32_t lo = std::min<uint32_t>(min_ms / 10, 0xfff);
  const uint32_t hi = std::min<uint32_t>(max_ms / 10, 0xfff);
  return {static_cast<uint8_t>(lo >> 4), static_cast<uint8_t>(((lo & 0xf) << 4) | (hi >> 8)),
          static_cast<uint8_t>(hi & 0xff)};
}

namespace {

constexpr const char* kElementName = "zvrrtphdrextplayoutdelay";

struct ZvrPlayoutDelayExt {
  GstRTPHeaderExtension parent;
};
struct ZvrPlayoutDelayExtClass {
  GstRTPHeaderExtensionClass parent_class;
};

G_DEFINE_TYPE(ZvrPlayoutDelayExt, zvr_playout_delay_ext, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return 3; }

gssize write_delay(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
                   gsize size) {
  // A negative return tells the payloader the extension did not fit in the space offered.
  if (size < 3) return -1;
  const auto bytes = playout_delay_bytes(0, 0);
  std::memcpy(data, bytes.data(), bytes.size());
  return static_cast<gssize>(bytes.size());
}

// The host only sends: what a peer might write in this extension is of no use to it.
gboolean read_delay(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
  return TRUE;
}

void zvr_playout_delay_ext_class_init(ZvrPlayoutDelayExtClass* klass) {
  auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = supported_flags;
  ext->get_max_size = max_size;
  ext->write = write_delay;
  ext->read = read_delay;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay RTP header extension",
                                        GST_RTP_HDREXT_ELEMENT_CLASS, "Asks the receiver to show frames at once",
                                        "Zavro");
  gst_rtp_header_extension_class_set_uri(ext, kPlayoutDelayUri);
}

void zvr_playout_delay_ext_init(ZvrPlayoutDelayExt*) {}

}  // namespace

bool register_playout_delay_extension() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // A null plugin registers the element statically; the first result is returned to every later
    // caller.
    ok = gst_element_register(nullptr, kElementName, GST_RANK_MARGINAL, zvr_playout_delay_ext_get_type());
  });
  return ok;
}

}  // namespace zvr::webrtc
