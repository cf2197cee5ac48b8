#include <gtest/gtest.h>

#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "codec/annexb.h"
#include "codec/av_common.h"
#include "codec/av_video_encoder.h"
#include "codec/bgra_to_i420.h"
#include "codec/skip_frame.h"
#include "support/media_h264.h"
#include "support/media_temp_home.h"
#include "video/fit_to_aspect.h"

namespace zvr {
namespace {

using codec::AvVideoEncoder;
using codec::EncoderConfig;
using codec::EncodeTexture;

// BGRA picture: grey background, a pure red patch in the top-left quarter, and a moving bar so
// that consecutive frames differ.
struct Picture {
  uint32_t w, h;
  std::vector<uint8_t> px;
  Picture(uint32_t w_, uint32_t h_, int frame = 0) : w(w_), h(h_), px(size_t(w_) * h_ * 4) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &px[(size_t(y) * w + x) * 4];
        bool patch = x < w / 2 && y < h / 2;
        bool bar = !patch && (x + frame * 4) % w < 8;
        p[0] = patch ? 0 : bar ? 255 : 128;  // B
        p[1] = patch ? 0 : bar ? 255 : 128;  // G
        p[2] = patch ? 255 : bar ? 255 : 128;
        p[3] = 255;
      }
    }
  }
  EncodeTexture texture() const { return {EncodeTexture::Kind::BgraImage, {px.data(), size_t(w) * 4, w, h, {}}}; }
};

EncoderConfig small_config(uint32_t w = 160, uint32_t h = 96) { return {w, h, 1000, 30, codec::VideoCodec::H264}; }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CodecEncoder, KeyFramesOnlyAtStartAndOnRequestWithParameterSetsFirst) {
  test::TempHome home;
  AvVideoEncoder enc;
  ASSERT_TRUE(enc.init(small_config()).ok());
  test::H264Decoder dec;
  std::vector<int> idr_frames;
  std::vector<uint8_t> au;
  for (int i = 0; i < 61; ++i) {
    Picture pic(160, 96, i);
    auto r = enc.encode_frame_zero_copy(pic.texture(), au);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    ASSERT_GE(au.size(), 4u);
    // Every unit uses four-byte start codes from its first byte.
    ASSERT_EQ(std::vector<uint8_t>(au.begin(), au.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    auto types = test::nal_types(au);
    bool idr = std::find(types.begin(), types.end(), codec::kNalIdr) != types.end();
    if (idr) {
      idr_frames.push_back(i);
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], codec::kNalSps) << "frame " << i;
      EXPECT_EQ(types[1], codec::kNalPps) << "frame " << i;
    } else {
      EXPECT_NE(types[0], codec::kNalSps) << "frame " << i;
    }
    auto frame = dec.decode(au);
    ASSERT_TRUE(frame) << dec.last_error();
    EXPECT_EQ(frame->width, 160);
    EXPECT_EQ(frame->height, 96);
    if (i == 0 || i == 60) {
      auto got = test::mean_yuv(*frame, 8, 8, 60, 32);
      EXPECT_TRUE(test::near_colour(got, test::rgb_to_yuv(255, 0, 0)))
          << "frame " << i << ": " << got.y << " " << got.u << " " << got.v;
    }
  }
  // No periodic key frame: each would start the refinement of a detailed picture over.
  EXPECT_EQ(idr_frames, (std::vector<int>{0}));
  EXPECT_EQ(enc.frame_counter(), 61u);
  // The never-rotated debug log gets the per-frame lines once, not 61 times.
  std::string log = home.debug_log();
  EXPECT_EQ(count_of(log, "[CODEC] Before avcodec_send_frame (Zero-Copy)\n"), 1u) << log;
  EXPECT_EQ(count_of(log, "[CODEC] After avcodec_send_frame (Zero-Copy) result=true\n"), 1u) << log;
}

TEST(CodecEncoder, ReconfigureRebuildsAtNewSizeStartingWithIdr) {
  test::TempHome home;
  AvVideoEncoder enc;
  ASSERT_TRUE(enc.init(small_config()).ok());
  std::vector<uint8_t> au;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc.encode_frame_zero_copy(Picture(160, 96, i).texture(), au).ok());

  ASSERT_TRUE(enc.reconfigure(800, 15, 96, 64).ok());
  EXPECT_EQ(enc.config(), (EncoderConfig{96, 64, 800, 15, codec::VideoCodec::H264}));
  // The captured frame keeps its size; the encoder scales it to the configured one.
  ASSERT_TRUE(enc.encode_frame_zero_copy(Picture(160, 96, 3).texture(), au).ok());
  auto types = test::nal_types(au);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], codec::kNalSps);
  EXPECT_EQ(types[1], codec::kNalPps);
  test::H264Decoder dec;
  auto frame = dec.decode(au);
  ASSERT_TRUE(frame) << dec.last_error();
  EXPECT_EQ(frame->width, 96);
  EXPECT_EQ(frame->height, 64);
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*frame, 4, 4, 36, 20), test::rgb_to_yuv(255, 0, 0)));
  // The time stamp keeps counting across rebuilds.
  EXPECT_EQ(enc.frame_counter(), 4u);
}

TEST(CodecEncoder, ForceIntraFrameMakesNextFrameIdr) {
  test::TempHome home;
  AvVideoEncoder enc;
  ASSERT_TRUE(enc.init(small_config()).ok());
  std::vector<uint8_t> au;
  ASSERT_TRUE(enc.encode_frame_zero_copy(Picture(160, 96, 0).texture(), au).ok());
  ASSERT_TRUE(enc.encode_frame_zero_copy(Picture(160, 96, 1).texture(), au).ok());
  EXPECT_EQ(test::nal_types(au)[0], 1);  // a P slice
  ASSERT_TRUE(enc.force_intra_frame().ok());
  ASSERT_TRUE(enc.encode_frame_zero_copy(Picture(160, 96, 2).texture(), au).ok());
  auto types = test::nal_types(au);
  EXPECT_EQ(types[0], codec::kNalSps);
  EXPECT_NE(std::find(types.begin(), types.end(), codec::kNalIdr), types.end());
}

TEST(CodecEncoder, ErrorsLeaveWorkingStateAlone) {
  test::TempHome home;
  AvVideoEncoder fresh;
  auto r = fresh.reconfigure(1000, 30, 160, 96);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::hardware_codec("編碼器未初始化"));
  EXPECT_FALSE(fresh.config().has_value());

  std::vector<uint8_t> au;
  EXPECT_EQ(fresh.encode_frame_zero_copy(Picture(16, 16).texture(), au).error().message(), "VTCompressionSession 不存在");

  AvVideoEncoder enc;
  ASSERT_TRUE(enc.init(small_config()).ok());
  // A width of 0 cannot be built: the stored values change, the working encoder stays.
  r = enc.reconfigure(500, 20, 0, 96);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "建立 VTCompressionSession 失敗");
  EXPECT_EQ(enc.config()->width, 0u);
  EXPECT_EQ(enc.config()->bitrate, 500u);
  ASSERT_TRUE(enc.encode_frame_zero_copy(Picture(160, 96).texture(), au).ok());
  EXPECT_EQ(enc.width(), 160);

  struct Case {
    const char* name;
    EncodeTexture texture;
    const char* message;
  } cases[] = {
      {"unsupported kind", {EncodeTexture::Kind::Unsupported, {}}, "不支援的編碼紋理類型"},
      {"null pixels", {EncodeTexture::Kind::BgraImage, {nullptr, 640, 160, 96, {}}}, "無效的 IOSurface 指標"},
      {"stride shorter than a row", {EncodeTexture::Kind::BgraImage, {au.data(), 8, 160, 96, {}}}, "無效的 IOSurface 指標"},
  };
  uint64_t counter = enc.frame_counter();
  for (const auto& c : cases) {
    auto e = enc.encode_frame_zero_copy(c.texture, au);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(enc.frame_counter(), counter);

  // Short input to the pixel-buffer path is refused, not read past its end.
  std::vector<uint8_t> few(100);
  auto rgba = enc.encode_rgba_frame(few, 160, 96);
  ASSERT_FALSE(rgba.ok());
  EXPECT_EQ(rgba.error().message().rfind("編碼失敗: ", 0), 0u);
}

TEST(CodecEncoder, CoarseDetailedPictureIsRefinedByKeptFramesUntilTheySettle) {
  test::TempHome home;
  const uint32_t w = 320, h = 192;
  const auto picture = test::detailed_picture(w, h);
  AvVideoEncoder enc;
  // 1 Mbit/s at 30 fps: about 4 KB a frame, far less than the picture needs.
  ASSERT_TRUE(enc.init({w, h, 1000, 30, codec::VideoCodec::H264}).ok());
  std::vector<uint8_t> au;
  EXPECT_FALSE(enc.encode_kept_frame(au).ok());  // nothing kept yet

  test::H264Decoder dec;
  ASSERT_TRUE(enc.encode_frame_zero_copy({EncodeTexture::Kind::BgraImage, {picture.data(), w * 4, w, h, {}}}, au).ok());
  auto first = dec.decode(au);
  ASSERT_TRUE(first) << dec.last_error();
  const double coarse = test::luma_psnr(*first, picture);

  std::vector<size_t> sizes;
  std::optional<test::DecodedFrame> last;
  for (int i = 0; i < 60 && (sizes.empty() || sizes.back() > 200); ++i) {
    auto r = enc.encode_kept_frame(au);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    auto types = test::nal_types(au);
    ASSERT_FALSE(types.empty());
    EXPECT_NE(types[0], codec::kNalSps) << "kept frame " << i << " is a key frame";
    sizes.push_back(au.size());
    last = dec.decode(au);
    ASSERT_TRUE(last) << dec.last_error();
  }
  // Frames fall to almost nothing within a bounded number, and the picture reaches the quality
  // the bitrate held back.
  ASSERT_LE(sizes.back(), 200u) << "sizes never settled";
  EXPECT_LE(sizes.size(), 40u);
  const double refined = test::luma_psnr(*last, picture);
  EXPECT_GT(refined, coarse + 6) << coarse << " dB at first";
  EXPECT_GT(refined, 32.0);

  // A requested key frame comes from the kept picture too.
  ASSERT_TRUE(enc.force_intra_frame().ok());
  ASSERT_TRUE(enc.encode_kept_frame(au).ok());
  EXPECT_EQ(test::nal_types(au)[0], codec::kNalSps);
}

TEST(CodecEncoder, UnchangedFramesAreSkippedCopiesAndTheEncodersFramesFollowThem) {
  test::TempHome home;
  const uint32_t w = 640, h = 360;  // cropped from 23 macroblock rows; two threads give two slices
  auto picture = test::detailed_picture(w, h);
  AvVideoEncoder enc(AvVideoEncoder::Options{.hardware = {}, .threads = 2});
  ASSERT_TRUE(enc.init({w, h, 2000, 30, codec::VideoCodec::H264}).ok());
  auto texture = [&] { return EncodeTexture{EncodeTexture::Kind::BgraImage, {picture.data(), w * 4, w, h, {}}}; };

  // A strict decoder refuses a frame number out of step, a broken slice or a wrong reference
  // count instead of hiding it.
  test::H264Decoder dec(true);
  std::vector<uint8_t> au;
  std::optional<test::DecodedFrame> shown;
  int skips = 0;
  // new_picture: the first frame of a changed picture, coarse again.
  auto send = [&](bool skip_expected, bool new_picture = false) {
    SCOPED_TRACE("frame after " + std::to_string(skips) + " skips");
    auto d = dec.decode(au);
    ASSERT_TRUE(d) << dec.last_error();
    const bool skip = au.size() < 32;
    EXPECT_EQ(skip, skip_expected) << au.size() << " bytes";
    if (skip) {
      ++skips;
      EXPECT_EQ(test::nal_types(au), std::vector<int>{1});
      ASSERT_TRUE(shown);
      EXPECT_TRUE(d->y == shown->y && d->u == shown->u && d->v == shown->v) << "a skipped frame is an exact copy";
    } else if (shown && !new_picture) {
      // Refinement only adds detail; a frame predicted from the wrong picture would lose it.
      EXPECT_GT(test::luma_psnr(*d, picture), test::luma_psnr(*shown, picture) - 0.5);
    }
    shown = std::move(*d);
  };

  EXPECT_FALSE(enc.encode_unchanged_frame(au).ok());  // nothing kept yet
  ASSERT_TRUE(enc.encode_frame_zero_copy(texture(), au).ok());
  send(false, true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(enc.encode_kept_frame(au).ok());
    send(false);
  }
  const double settled = test::luma_psnr(*shown, picture);
  const uint64_t counter = enc.frame_counter();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(enc.encode_unchanged_frame(au).ok());
    send(true);
  }
  EXPECT_EQ(enc.frame_counter(), counter + 5);
  // The encoder's next frames are numbered past the repeats: a refinement, then a change.
  ASSERT_TRUE(enc.encode_kept_frame(au).ok());
  send(false);
  EXPECT_GE(test::luma_psnr(*shown, picture), settled - 0.5);
  for (size_t i = 0; i < picture.size() / 3; i += 4) picture[i] = uint8_t(255 - picture[i]);
  ASSERT_TRUE(enc.encode_frame_zero_copy(texture(), au).ok());
  send(false, true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(enc.encode_kept_frame(au).ok());
    send(false);
  }
  ASSERT_TRUE(enc.encode_unchanged_frame(au).ok());
  send(true);
  // A requested key frame is never a skipped one, and the numbering starts over with it.
  ASSERT_TRUE(enc.force_intra_frame().ok());
  ASSERT_TRUE(enc.encode_unchanged_frame(au).ok());
  EXPECT_EQ(test::nal_types(au)[0], codec::kNalSps);
  send(false, true);
  ASSERT_TRUE(enc.encode_unchanged_frame(au).ok());
  send(true);
  ASSERT_TRUE(enc.encode_kept_frame(au).ok());
  send(false);
  EXPECT_EQ(skips, 7);
}

TEST(CodecSkipFrame, ParameterSetsItCannotFollowOrReadAreRefused) {
  test::TempHome home;
  AvVideoEncoder enc;
  ASSERT_TRUE(enc.init(small_config()).ok());
  std::vector<uint8_t> au;
  ASSERT_TRUE(enc.encode_frame_zero_copy(Picture(160, 96).texture(), au).ok());
  std::vector<uint8_t> sps, pps;
  codec::for_each_nal(au, [&](std::span<const uint8_t> nal) {
    if (codec::nal_type(nal) == codec::kNalSps) sps.assign(nal.begin(), nal.end());
    if (codec::nal_type(nal) == codec::kNalPps) pps.assign(nal.begin(), nal.end());
  });
  auto format = codec::skip_frame_format(sps, pps);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->macroblocks, 10u * 6u);
  // Cut anywhere: never read past the end; refused where the fields it needs are cut off.
  for (size_t n = 0; n < sps.size(); ++n) {
    auto cut = codec::skip_frame_format(std::span(sps).first(n), pps);
    if (n <= 5) {
      EXPECT_FALSE(cut) << "SPS cut to " << n;
    }
  }
  for (size_t n = 0; n < 3; ++n) EXPECT_FALSE(codec::skip_frame_format(sps, std::span(pps).first(n)));
  // CABAC (the PPS's third bit after two one-bit ids) and a PPS of another SPS.
  auto cabac = pps;
  cabac[1] |= 0x20;
  EXPECT_FALSE(codec::skip_frame_format(sps, cabac));
  auto other_sps = pps;
  other_sps[1] = 0xa0 | (other_sps[1] & 0x1f);  // sps_id 1: '1' then '010'
  EXPECT_FALSE(codec::skip_frame_format(sps, other_sps));
  EXPECT_FALSE(codec::read_slice_number(sps, format->log2_max_frame_num));  // not a slice

  // Renumbering keeps every other bit, across the frame number's wrap, with emulation prevention
  // redone where the header runs into 00 00 03 bytes or a new number has a zero byte.
  const uint32_t log2 = 16, max = 1u << log2;
  const std::vector<std::vector<uint8_t>> slices = {
      {0x41, 0x9a, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x80},  // 00 00 03 within the header
      {0x41, 0x9a, 0x12, 0x34, 0xff, 0x00, 0x00, 0x03, 0x01, 0x80},        // no zero byte in the header: patched in place
      {0x41, 0x9a, 0x40, 0x00, 0x7f, 0x00, 0x00, 0x03, 0x00, 0x80},        // a zero byte within the header
  };
  for (const auto& slice : slices) {
    auto number = codec::read_slice_number(slice, log2);
    ASSERT_TRUE(number);
    for (uint32_t add : {1u, 0x8000u, max - 1, max + 3}) {
      SCOPED_TRACE(std::to_string(slice[2]) + " + " + std::to_string(add));
      std::vector<uint8_t> out;
      ASSERT_TRUE(codec::append_renumbered_slice(slice, log2, add, out));
      for (size_t i = 2; i < out.size(); ++i) EXPECT_FALSE(out[i - 2] == 0 && out[i - 1] == 0 && out[i] < 3) << i;
      auto renumbered = codec::read_slice_number(out, log2);
      ASSERT_TRUE(renumbered);
      EXPECT_EQ(renumbered->frame_num, (number->frame_num + add) % max);
      std::vector<uint8_t> back;
      ASSERT_TRUE(codec::append_renumbered_slice(out, log2, max - add % max, back));
      EXPECT_EQ(back, slice);
    }
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(codec::append_renumbered_slice(std::span(slices[0]).first(1), log2, 1, out));
  EXPECT_TRUE(out.empty());
}

TEST(CodecEncoder, ConvertsOnlyTheNamedChangedParts) {
  test::TempHome home;
  const uint32_t w = 160, h = 96;
  AvVideoEncoder enc;
  ASSERT_TRUE(enc.init(small_config(w, h)).ok());
  Picture pic(w, h);  // red patch top-left, grey elsewhere
  std::vector<uint8_t> au;
  test::H264Decoder dec;
  ASSERT_TRUE(enc.encode_frame_zero_copy(pic.texture(), au).ok());
  ASSERT_TRUE(dec.decode(au));

  // Paint two blue squares but name only the one at odd edges: the other stays out of the picture.
  auto paint = [&](int x0, int y0, int size) {
    for (int y = y0; y < y0 + size; ++y) {
      for (int x = x0; x < x0 + size; ++x) {
        uint8_t* p = &pic.px[(size_t(y) * w + x) * 4];
        p[0] = 255, p[1] = 0, p[2] = 0;
      }
    }
  };
  paint(101, 51, 31);
  paint(8, 60, 24);
  const util::PixelRect named[] = {{101, 51, 31, 31}};
  ASSERT_TRUE(enc.encode_frame_zero_copy({EncodeTexture::Kind::BgraImage, {pic.px.data(), w * 4, w, h, named}}, au).ok());
  std::optional<test::DecodedFrame> f;
  // A few kept frames so that the picture settles at full quality.
  for (int i = 0; i < 6; ++i) {
    if (auto d = dec.decode(au)) f = std::move(d);
    ASSERT_TRUE(enc.encode_kept_frame(au).ok());
  }
  ASSERT_TRUE(f);
  const auto blue = test::rgb_to_yuv(0, 0, 255), grey = test::rgb_to_yuv(128, 128, 128);
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*f, 101, 51, 31, 31), blue));  // odd edges covered whole
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*f, 10, 62, 20, 20), grey));   // not named: not converted
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*f, 8, 8, 60, 32), test::rgb_to_yuv(255, 0, 0)));

  // Without names the whole image is converted.
  ASSERT_TRUE(enc.encode_frame_zero_copy(pic.texture(), au).ok());
  f = dec.decode(au);
  ASSERT_TRUE(f);
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*f, 10, 62, 20, 20), blue, 20));
}

// A hardware encoder that opens and then fails every frame, as a broken driver does.
class FailingHardware final : public codec::HardwareSession {
 public:
  explicit FailingHardware(int* frames_seen) : frames_seen_(frames_seen) {}
  const std::string& name() const override { return name_; }
  Result<void> encode(const AVFrame& frame, std::vector<uint8_t>&) override {
    if (frame.format == AV_PIX_FMT_NV12) ++*frames_seen_;
    return CoreError::hardware_codec("vaEndPicture failed");
  }

 private:
  int* frames_seen_;
  std::string name_ = "stand-in";
};

TEST(CodecEncoder, HardwareThatFailsEveryFrameGivesWayToLibx264) {
  test::TempHome home;
  int seen = 0;
  AvVideoEncoder::Options options;
  options.hardware = [&](int, int, const EncoderConfig&, std::string*) {
    return std::make_unique<FailingHardware>(&seen);
  };
  AvVideoEncoder enc(options);
  ASSERT_TRUE(enc.init(small_config()).ok());
  EXPECT_EQ(enc.backend(), "stand-in");
  std::vector<uint8_t> au;
  for (int i = 1; i < codec::kHardwareFailureRun; ++i) {
    EXPECT_FALSE(enc.encode_frame_zero_copy(Picture(160, 96, i).texture(), au).ok());
  }
  // The run's last failure switches: this very frame comes out of libx264, as a key frame.
  test::H264Decoder dec;
  auto r = enc.encode_frame_zero_copy(Picture(160, 96, 10).texture(), au);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(seen, codec::kHardwareFailureRun);
  EXPECT_EQ(enc.backend(), "libx264");
  EXPECT_EQ(test::nal_types(au)[0], codec::kNalSps);
  auto switched = dec.decode(au);  // the picture converted for the hardware, carried over
  ASSERT_TRUE(switched) << dec.last_error();
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*switched, 8, 8, 60, 32), test::rgb_to_yuv(255, 0, 0)));
  // Frames keep coming from libx264, and the hardware is not tried again, not even on a rebuild.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(enc.encode_frame_zero_copy(Picture(160, 96, 11 + i).texture(), au).ok());
    ASSERT_TRUE(dec.decode(au)) << dec.last_error();
  }
  ASSERT_TRUE(enc.reconfigure(800, 30, 160, 96).ok());
  ASSERT_TRUE(enc.encode_kept_frame(au).ok());
  auto f = dec.decode(au);
  ASSERT_TRUE(f) << dec.last_error();
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*f, 8, 8, 60, 32), test::rgb_to_yuv(255, 0, 0)));
  EXPECT_EQ(seen, codec::kHardwareFailureRun);
  EXPECT_EQ(enc.backend(), "libx264");
  std::string log = home.debug_log();
  EXPECT_EQ(count_of(log, "hardware encoder stand-in failed 5 frames in a row, using libx264 from now on: "), 1u) << log;

  // Failures apart from one another, with good frames between, do not switch.
  seen = 0;
  int calls = 0;
  options.hardware = [&](int, int, const EncoderConfig&, std::string*) -> std::unique_ptr<codec::HardwareSession> {
    struct Flaky final : codec::HardwareSession {
      int* calls;
      std::string n = "flaky";
      explicit Flaky(int* c) : calls(c) {}
      const std::string& name() const override { return n; }
      Result<void> encode(const AVFrame&, std::vector<uint8_t>& packet) override {
        if (++*calls % 2) return CoreError::hardware_codec("busy");
        packet = {0, 0, 0, 1, 0x41, 0x9a};  // stands for a P slice
        return {};
      }
    };
    return std::make_unique<Flaky>(&calls);
  };
  AvVideoEncoder flaky(options);
  ASSERT_TRUE(flaky.init(small_config()).ok());
  for (int i = 0; i < 4 * codec::kHardwareFailureRun; ++i) (void)flaky.encode_frame_zero_copy(Picture(160, 96, i).texture(), au);
  EXPECT_EQ(flaky.backend(), "flaky");
}

// A hardware encoder that works (libx264 on the NV12 frames it is given) but fails the frames it
// is told to, as a driver does now and then.
class OccasionallyFailingHardware final : public codec::HardwareSession {
 public:
  OccasionallyFailingHardware(int w, int h, const EncoderConfig& cfg) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx_) return;
    codec::apply_common(ctx_, w, h, cfg, -1);
    ctx_->pix_fmt = AV_PIX_FMT_NV12;
    av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "profile", "baseline", 0);
    av_opt_set(ctx_->priv_data, "x264-params", "keyint=infinite:scenecut=0:repeat-headers=1", 0);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
  }
  ~OccasionallyFailingHardware() override { avcodec_free_context(&ctx_); }
  bool ok() const { return ctx_ != nullptr; }
  const std::string& name() const override { return name_; }
  Result<void> encode(const AVFrame& frame, std::vector<uint8_t>& packet) override {
    if (fail_next) {
      fail_next = false;
      return CoreError::hardware_codec("vaEndPicture failed");
    }
    if (avcodec_send_frame(ctx_, &frame) < 0) return CoreError::hardware_codec("send");
    AVPacket* p = av_packet_alloc();
    while (avcodec_receive_packet(ctx_, p) == 0) {
      packet.insert(packet.end(), p->data, p->data + p->size);
      av_packet_unref(p);
    }
    av_packet_free(&p);
    return {};
  }
  bool fail_next = false;

 private:
  AVCodecContext* ctx_ = nullptr;
  std::string name_ = "stand-in";
};

TEST(CodecEncoder, AFailedHardwareFrameIsFollowedByARealOneOfTheCurrentPicture) {
  test::TempHome home;
  OccasionallyFailingHardware* hw = nullptr;
  AvVideoEncoder::Options options;
  options.hardware = [&](int w, int h, const EncoderConfig& cfg, std::string*) -> std::unique_ptr<codec::HardwareSession> {
    auto made = std::make_unique<OccasionallyFailingHardware>(w, h, cfg);
    if (!made->ok()) return nullptr;
    hw = made.get();
    return made;
  };
  AvVideoEncoder enc(options);
  ASSERT_TRUE(enc.init(small_config()).ok());
  if (!hw) GTEST_SKIP() << "libx264 cannot encode NV12 here: no stand-in";
  test::H264Decoder dec;
  std::vector<uint8_t> au;
  std::optional<test::DecodedFrame> shown;
  auto show = [&] {
    auto d = dec.decode(au);
    ASSERT_TRUE(d) << dec.last_error();
    shown = std::move(d);
  };
  // A still red picture, settled and then repeated.
  Picture red(160, 96, 0);
  ASSERT_TRUE(enc.encode_frame_zero_copy(red.texture(), au).ok());
  show();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(enc.encode_kept_frame(au).ok());
    show();
  }
  ASSERT_TRUE(enc.encode_unchanged_frame(au).ok());
  EXPECT_LT(au.size(), 64u) << "a still picture's repeat is a skipped frame";
  show();
  // The screen turns blue and stays so; that one frame fails in the hardware.
  Picture blue = red;
  for (size_t i = 0; i < blue.px.size(); i += 4) {
    blue.px[i] = 255;
    blue.px[i + 1] = blue.px[i + 2] = 0;
  }
  hw->fail_next = true;
  EXPECT_FALSE(enc.encode_frame_zero_copy(blue.texture(), au).ok());
  // The next frame of the still screen carries the blue picture, not a copy of the red one.
  ASSERT_TRUE(enc.encode_unchanged_frame(au).ok());
  show();
  const auto want = test::rgb_to_yuv(0, 0, 255);
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*shown, 8, 8, 60, 32), want, 20));
  // Once sent, repeats are cheap again, and still blue.
  ASSERT_TRUE(enc.encode_unchanged_frame(au).ok());
  EXPECT_LT(au.size(), 64u);
  show();
  EXPECT_TRUE(test::near_colour(test::mean_yuv(*shown, 8, 8, 60, 32), want, 20));
  EXPECT_EQ(enc.backend(), "stand-in");
}

TEST(CodecConvert, ColoursSurviveI420AndNv12WithScaling) {
  struct Case {
    uint8_t r, g, b;
  } colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {16, 16, 16}};
  codec::BgraToI420 conv;
  const int sw = 64, sh = 48, dw = 32, dh = 24;  // shrinks, as capture beyond the encode size does
  for (const auto& c : colours) {
    std::vector<uint8_t> src(size_t(sw) * sh * 4);
    for (size_t i = 0; i < src.size(); i += 4) {
      src[i] = c.b;
      src[i + 1] = c.g;
      src[i + 2] = c.r;
      src[i + 3] = 255;
    }
    auto want = test::rgb_to_yuv(c.r, c.g, c.b);
    std::vector<uint8_t> y(dw * dh), u(dw * dh / 4), v(dw * dh / 4), uv(dw * dh / 2);
    ASSERT_TRUE(conv.convert(src.data(), sw * 4, sw, sh, {y.data(), u.data(), v.data(), dw, dw / 2, dw / 2, dw, dh}));
    EXPECT_NEAR(y[dw * 5 + 7], want.y, 2);
    EXPECT_NEAR(u[dw / 2 * 3 + 4], want.u, 2);
    EXPECT_NEAR(v[dw / 2 * 3 + 4], want.v, 2);
    ASSERT_TRUE(conv.convert_nv12(src.data(), sw * 4, sw, sh, {y.data(), uv.data(), nullptr, dw, dw, 0, dw, dh}));
    EXPECT_NEAR(y[dw * 5 + 7], want.y, 2);
    EXPECT_NEAR(uv[dw * 3 + 8], want.u, 2);
    EXPECT_NEAR(uv[dw * 3 + 9], want.v, 2);
  }
  EXPECT_FALSE(conv.convert(nullptr, 0, sw, sh, {nullptr, nullptr, nullptr, 0, 0, 0, dw, dh}));
}

TEST(CodecAnnexB, RewritesUnitsWithParameterSetsBeforeIdr) {
  codec::ParameterSets sets;
  std::vector<uint8_t> out;
  // SPS, PPS, IDR with mixed three- and four-byte start codes.
  std::vector<uint8_t> idr_unit = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 9, 9};
  EXPECT_TRUE(codec::write_access_unit(idr_unit, sets, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 9}));
  // An IDR without its own parameter sets gets the last ones.
  std::vector<uint8_t> bare_idr = {0, 0, 1, 0x65, 7};
  EXPECT_TRUE(codec::write_access_unit(bare_idr, sets, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 7}));
  // Other units pass through; garbage before the first start code is ignored.
  std::vector<uint8_t> p_unit = {5, 5, 0, 0, 1, 0x41, 4, 0, 0};
  EXPECT_FALSE(codec::write_access_unit(p_unit, sets, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 4}));
  EXPECT_FALSE(codec::write_access_unit(std::vector<uint8_t>{}, sets, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zvr
