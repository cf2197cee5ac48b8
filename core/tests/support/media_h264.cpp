/*
 * Decodes H.264 access units with libavcodec into tightly packed I420 planes and supplies the
 * measurements tests make on them: the expected YUV of an RGB colour, the mean colour over a
 * rectangle, a tolerance check, luma PSNR against a source BGRA picture, and the NAL types of a
 * unit. H264Decoder keeps the libavcodec context, frame and packet in Impl, which frees them when
 * it is destroyed. Each decode() call sends one packet and takes at most one picture out.
 * detailed_picture() builds a repeatable test picture, and luma_psnr() later compares its luma
 * with a decoded frame.
 */
#include "support/media_h264.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "codec/annexb.h"

namespace zvr::test {

Yuv rgb_to_yuv(uint8_t r, uint8_t g, uint8_t b) {
  // White (255,255,255) gives Y = 16 + 219 = 235 and U = V = 128, because the chroma coefficients
  // each sum to zero; black gives 16, 128, 128.
  return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0, 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0,
          128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0};
}

Yuv mean_yuv(const DecodedFrame& f, int x, int y, int w, int h) {
  double sy = 0, su = 0, sv = 0;
  int ny = 0, nc = 0;
  for (int j = y; j < y + h; ++j) {
    for (int i = x; i < x + w; ++i) {
      sy += f.y[size_t(j) * f.width + i];
      ++ny;
    }
  }
  // Chroma planes are half the width and height, so the rectangle is halved: x=3, w=4 covers
  // chroma columns 3/2=1 up to 7/2=3, i.e. 1 and 2.
  int cw = f.width / 2;
  for (int j = y / 2; j < (y + h) / 2; ++j) {
    for (int i = x / 2; i < (x + w) / 2; ++i) {
      su += f.u[size_t(j) * cw + i];
      sv += f.v[size_t(j) * cw + i];
      ++nc;
    }
  }
  // max(...,1) keeps an empty rectangle from dividing by zero; its means come out as 0.
  return {sy / std::max(ny, 1), su / std::max(nc, 1), sv / std::max(nc, 1)};
}

bool near_colour(const Yuv& got, const Yuv& want, double tol) {
  return std::abs(got.y - want.y) <= tol && std::abs(got.u - want.u) <= tol && std::abs(got.v - want.v) <= tol;
}

struct H264Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  ~Impl() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

H264Decoder::H264Decoder(bool strict) : impl_(std::make_unique<Impl>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl_->ctx = avcodec_alloc_context3(codec);
  impl_->ctx->thread_count = 1;  // one picture out per access unit, no frame-thread delay
  if (strict) {
    impl_->ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE | AV_EF_CAREFUL |
                                  AV_EF_COMPLIANT | AV_EF_AGGRESSIVE;
    // With strict set, errors the decoder detects make send or receive fail (AV_EF_EXPLODE), and
    // clearing OUTPUT_CORRUPT stops pictures flagged as corrupt from being returned.
    impl_->ctx->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
  }
  avcodec_open2(impl_->ctx, codec, nullptr);
  impl_->frame = av_frame_alloc();
  impl_->packet = av_packet_alloc();
}

H264Decoder::~H264Decoder() = default;

std::optional<DecodedFrame> H264Decoder::decode(std::span<const uint8_t> unit) {
  error_.clear();
  // av_new_packet gives a buffer with the zeroed padding libavcodec may read past the end; the
  // caller's span has no such padding, hence the copy.
  if (av_new_packet(impl_->packet, static_cast<int>(unit.size())) < 0) return std::nullopt;
  std::copy(unit.begin(), unit.end(), impl_->packet->data);
  int rc = avcodec_send_packet(impl_->ctx, impl_->packet);
  av_packet_unref(impl_->packet);
  if (rc < 0) {
    error_ = "send_packet " + std::to_string(rc);
    return std::nullopt;
  }
  // One receive per send: a unit that yields no picture, or only later, is reported here as a
  // receive_frame error with libavcodec's negative code.
  rc = avcodec_receive_frame(impl_->ctx, impl_->frame);
  if (rc < 0) {
    error_ = "receive_frame " + std::to_string(rc);
    return std::nullopt;
  }
  AVFrame* f = impl_->frame;
  DecodedFrame out;
  out.width = f->width;
  out.height = f->height;
  out.key_frame = f->key_frame != 0;
  // Rows are copied one at a time because linesize may exceed the plane width through alignment
  // padding, while dst rows are exactly w bytes.
  auto copy_plane = [&](int idx, int w, int h, std::vector<uint8_t>& dst) {
    dst.resize(size_t(w) * h);
    for (int r = 0; r < h; ++r) std::copy_n(f->data[idx] + size_t(r) * f->linesize[idx], w, dst.data() + size_t(r) * w);
  };
  copy_plane(0, f->width, f->height, out.y);
  copy_plane(1, f->width / 2, f->height / 2, out.u);
  copy_plane(2, f->width / 2, f->height / 2, out.v);
  av_frame_unref(f);
  return out;
}

std::vector<int> nal_types(std::span<const uint8_t> unit) {
  std::vector<int> t;
  codec::for_each_nal(unit, [&](std::span<const uint8_t> nal) { t.push_back(codec::nal_type(nal)); });
  return t;
}

// A detailed desktop: blocks of colour with fine, text-like strokes, the kind of picture a
// bitrate cap lets out coarse at first.
std::vector<uint8_t> detailed_picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // The colour comes from the 24 by 16 pixel block the pixel lies in, so each block is flat;
      // masking with 0xf0 below keeps each channel a multiple of 16.
      uint32_t block = ((x / 24) * 2654435761u) ^ ((y / 16) * 2246822519u);
      seed = seed * 1664525u + 1013904223u;
      // Strokes fall on pixels where (x/2 + y/3) is a multiple of 5 and the pseudo-random draw
      // passes; they are drawn dark grey (20,20,20). The fixed seed makes every call produce the
      // same picture for the same size.
      bool ink = ((x / 2 + y / 3) % 5 == 0) && (seed >> 28) > 5;
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = ink ? 20 : uint8_t(block & 0xf0);
      p[1] = ink ? 20 : uint8_t((block >> 8) & 0xf0);
      p[2] = ink ? 20 : uint8_t((block >> 16) & 0xf0);
      p[3] = 255;
    }
  }
  return px;
}

// Luma PSNR of a decoded frame against the BGRA picture it came from.
double luma_psnr(const DecodedFrame& f, const std::vector<uint8_t>& bgra) {
  double se = 0;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const uint8_t* p = &bgra[(size_t(y) * f.width + x) * 4];
      // BGRA order: p[2] is red and p[0] is blue.
      double want = rgb_to_yuv(p[2], p[1], p[0]).y;
      double d = want - f.y[size_t(y) * f.width + x];
      se += d * d;
    }
  }
  double mse = se / (double(f.width) * f.height);
  // Identical luma gives mse 0, reported as 99 dB instead of infinity; mse 6.5 gives
  // 10·log10(65025/6.5) ≈ 40 dB.
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace zvr::test
