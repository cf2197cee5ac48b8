// Rectangles of changed pixels, as the screen capture reports them and the encoder converts them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace zvr::util {

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  long long area() const { return empty() ? 0 : static_cast<long long>(width) * height; }
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool operator==(const PixelRect&) const = default;

  PixelRect intersect(const PixelRect& o) const {
    int l = std::max(x, o.x), t = std::max(y, o.y);
    int r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return r > l && b > t ? PixelRect{l, t, r - l, b - t} : PixelRect{};
  }
  PixelRect unite(const PixelRect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    int l = std::min(x, o.x), t = std::min(y, o.y);
    return {l, t, std::max(right(), o.right()) - l, std::max(bottom(), o.bottom()) - t};
  }
  // Overlapping or sharing an edge.
  bool touches(const PixelRect& o) const {
    return x <= o.right() && o.x <= right() && y <= o.bottom() && o.y <= bottom();
  }
};

// The changed area of a screen as a few rectangles: a rectangle that touches one already held is
// merged into it, and past kMax rectangles everything becomes their bounding box, so that a
// flood of small paints costs a fixed amount of work per frame. Allocates nothing.
class DamageSet {
 public:
  static constexpr size_t kMax = 16;

  void add(PixelRect r) {
    if (r.empty()) return;
    // A merge can make the grown rectangle touch others: fold until nothing more merges.
    for (bool merged = true; merged;) {
      merged = false;
      for (size_t i = 0; i < count_; ++i) {
        if (rects_[i].touches(r)) {
          r = r.unite(rects_[i]);
          rects_[i] = rects_[--count_];
          merged = true;
          break;
        }
      }
    }
    if (count_ == kMax) {
      for (size_t i = 0; i < count_; ++i) r = r.unite(rects_[i]);
      count_ = 0;
    }
    rects_[count_++] = r;
  }
  void clear() { count_ = 0; }
  bool empty() const { return count_ == 0; }
  std::span<const PixelRect> rects() const { return {rects_.data(), count_}; }
  long long area() const {
    long long a = 0;
    for (size_t i = 0; i < count_; ++i) a += rects_[i].area();
    return a;
  }

 private:
  std::array<PixelRect, kMax> rects_{};
  size_t count_ = 0;
};

}  // namespace zvr::util
