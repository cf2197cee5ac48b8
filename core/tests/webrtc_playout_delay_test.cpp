// The "show frames at once" header extension: its bytes, the offer's id for it, the answer that
// accepts it and the RTP packets that carry it.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "runtime.h"
#include "support/browser_offer.h"
#include "support/run_awaitable.h"
#include "webrtc/peer_connection.h"
#include "webrtc/playout_delay_extension.h"
#include "webrtc/sdp_info.h"

namespace zvr {
namespace {

using test::run;

using test::browser_offer;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so a `to` that contains `from` is not matched
  // again.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Each field counts 10 ms units in 12 bits, min first. For 100/200 ms that gives 10 = 0x00a and 20
// = 0x014, packed as 00 a0 14. 40950 ms is 4095 units, the most 12 bits hold, so 900000 clamps to
// fff; 5 ms is under one unit and becomes 0.
TEST(PlayoutDelay, BytesAreTwelveBitTenMillisecondFields) {
  struct Case {
    uint32_t min_ms, max_ms;
    std::array<uint8_t, 3> bytes;
  } cases[] = {
      {0, 0, {0x00, 0x00, 0x00}},
      {100, 200, {0x00, 0xa0, 0x14}},        // 10 and 20 units
      {40950, 40950, {0xff, 0xff, 0xff}},    // the largest value
      {900000, 5, {0xff, 0xf0, 0x00}},       // clamped; below one unit is 0
  };
  for (const auto& c : cases) {
    // The streamed min/max names the failing case, since the loop otherwise hides which one it
    // was.
    EXPECT_EQ(webrtc::playout_delay_bytes(c.min_ms, c.max_ms), c.bytes) << c.min_ms << "/" << c.max_ms;
  }
}

// The offer's id, whatever its form; ids that are no ids are ignored.
TEST(PlayoutDelay, OfferGivesTheExtensionIdOnlyWhenValid) {
  // A single H264 video m-line, so the parsed media list's first entry is the one carrying the
  // extmap lines.
  const std::string head =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n";
  const std::string uri = webrtc::kPlayoutDelayUri;
  // The cases show that a direction suffix and trailing attributes still yield the id. An
  // unrelated extmap before it is skipped. A longer URI, ids of 0, 256 or more, negative,
  // overflowing, non-numeric or missing ids all give no id.
  struct Case {
    std::string lines;
    std::optional<int> id;
  } cases[] = {
      {"a=extmap:5 " + uri + "\r\n", 5},
      {"a=extmap:12/sendrecv " + uri + "\r\n", 12},
      {"a=extmap:3 urn:other\r\na=extmap:200 " + uri + " attrs\r\n", 200},
      {"", std::nullopt},
      {"a=extmap:5 " + uri + "-not\r\n", std::nullopt},
      {"a=extmap:0 " + uri + "\r\n", std::nullopt},
      {"a=extmap:256 " + uri + "\r\n", std::nullopt},
      {"a=extmap:-1 " + uri + "\r\n", std::nullopt},
      {"a=extmap:99999999999999999999 " + uri + "\r\n", std::nullopt},
      {"a=extmap:x " + uri + "\r\n", std::nullopt},
      {"a=extmap:" + uri + "\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = webrtc::parse_sdp(head + c.lines);
    // A bad extmap line must not fail the whole description, only leave the id unset.
    ASSERT_TRUE(info.ok()) << c.lines;
    EXPECT_EQ(info->media.at(0).playout_delay_ext, c.id) << c.lines;
  }
}

// The answer accepts the extension under the offer's id on the video m-line, and only when offered.
TEST(PlayoutDelay, AnswerAcceptsTheExtensionOnlyWhenOffered) {
  // The captured offer names the extension with id 5; the other cases rewrite that line to id 13
  // or drop it.
  const std::string offered = browser_offer();
  ASSERT_FALSE(offered.empty());
  const std::string uri = webrtc::kPlayoutDelayUri;
  struct Case {
    std::string offer;
    std::string expect;  // empty: no line naming the extension at all
  } cases[] = {
      {offered, "a=extmap:5 " + uri},
      {replace_all(offered, "a=extmap:5 " + uri, "a=extmap:13 " + uri), "a=extmap:13 " + uri},
      {replace_all(offered, "a=extmap:5 " + uri + "\r\n", ""), ""},
  };
  for (const auto& c : cases) {
    // A fresh runtime and connection per case, so one answer's negotiated state cannot leak into
    // the next.
    Runtime rt{2, 2};
    PeerConnectionConfig cfg;
    cfg.local_addresses = {"127.0.0.1"};
    auto pc = RTCPeerConnection::create(rt.executor(), rt.blocking_executor(), cfg);
    ASSERT_TRUE(pc.ok());
    ASSERT_TRUE((*pc)->add_h264_track("screen", "webrtc-host").ok());
    ASSERT_TRUE((*pc)->add_opus_track("audio", "webrtc-host").ok());
    ASSERT_TRUE(run(rt, (*pc)->set_remote_description({SessionDescription::Type::Offer, c.offer})).ok());
    auto answer = run(rt, (*pc)->create_answer());
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    const std::string& sdp = answer->sdp;
    // The answer's video m-line precedes its audio one, so an extension line found before
    // "m=audio" belongs to video.
    const size_t audio = sdp.find("m=audio");
    const size_t at = sdp.find(uri);
    if (c.expect.empty()) {
      EXPECT_EQ(at, std::string::npos) << sdp;
    } else {
      const size_t line = sdp.find(c.expect);
      EXPECT_NE(line, std::string::npos) << sdp;
      EXPECT_LT(line, audio) << "on the video m-line: " << sdp;
    }
    (void)run(rt, (*pc)->close());
    rt.stop();
  }
}

// A payloader whose caps name the extension writes "no delay" into every packet.
TEST(PlayoutDelay, EveryPacketCarriesZeroDelay) {
  ASSERT_TRUE(prepare_webrtc_stack().ok());
  // The extension must be registered before the pipeline parses, so the "extmap-7" caps below can
  // make rtph264pay attach it under id 7.
  ASSERT_TRUE(webrtc::register_playout_delay_extension());
  GError* err = nullptr;
  const std::string desc = std::string(
                               "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au "
                               "! rtph264pay pt=96 mtu=200 "
                               "! capsfilter caps=\"application/x-rtp,media=video,encoding-name=H264,payload=96,"
                               "clock-rate=90000,extmap-7=") +
                           webrtc::kPlayoutDelayUri + "\" ! appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  ASSERT_TRUE(pipe) << (err ? err->message : "");
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // An IDR slice larger than the MTU, so that the access unit takes several packets.
  std::vector<uint8_t> au{0, 0, 0, 1, 0x65};
  // 900 bytes against an MTU of 200 forces fragmentation, so several packets of one access unit
  // are checked.
  au.resize(900, 0x5a);
  GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(buf) = 0;
  ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buf), GST_FLOW_OK);
  // End of stream makes the sink return no sample after the last packet, ending the loop without
  // waiting out the 10 s timeout.
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  int packets = 0;
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 10 * GST_SECOND)) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(s), GST_MAP_READ, &rtp));
    gpointer data = nullptr;
    guint size = 0;
    // A one-byte-header element with id 7, matching the caps; index 0 is its first occurrence.
    EXPECT_TRUE(gst_rtp_buffer_get_extension_onebyte_header(&rtp, 7, 0, &data, &size)) << "packet " << packets;
    // Three bytes hold the two 12-bit fields; all zero means minimum and maximum delay of 0.
    ASSERT_EQ(size, 3u);
    const auto* b = static_cast<const uint8_t*>(data);
    EXPECT_EQ(b[0] | b[1] | b[2], 0) << "packet " << packets;
    gst_rtp_buffer_unmap(&rtp);
    gst_sample_unref(s);
    ++packets;
  }
  // More than one packet proves fragments after the first also carry the extension.
  EXPECT_GT(packets, 1);
  // The pipeline is set to NULL before the element references are dropped, so streaming has
  // stopped first.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(out);
  gst_object_unref(pipe);
}

}  // namespace
}  // namespace zvr
