#include "os/linux/x11_capture.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zvr::os {

Result<std::vector<MonitorInfo>> capturable_monitors() {
  // list_monitors() cannot tell "no display server" from "no monitor", which the caller reports
  // differently: probe the connection first.
  if (!linux_x11::open_display()) {
    const char* name = std::getenv("DISPLAY");
    return CoreError::system("無法連線到 X 顯示器 " + debug_quote(name ? name : ""));
  }
  return list_monitors();
}

Result<std::unique_ptr<ScreenCaptureStream>> start_screen_capture(const MonitorInfo& monitor) {
  return linux_x11::X11CaptureStream::start(monitor);
}

}  // namespace zvr::os

namespace zvr::os::linux_x11 {

namespace {
// Called instead of exit() when the server connection breaks; the stream then reports Ended.
void on_io_error_exit(Display*, void* user) { static_cast<std::atomic<bool>*>(user)->store(true); }
}  // namespace

Result<std::unique_ptr<ScreenCaptureStream>> X11CaptureStream::start(const MonitorInfo& monitor) {
  std::unique_ptr<X11CaptureStream> s(new X11CaptureStream());
  s->display_ = open_display();
  if (!s->display_) return CoreError::system("無法連線到 X 顯示器");
  Display* dpy = s->display_.get();
  XSetIOErrorExitHandler(dpy, on_io_error_exit, &s->broken_);
  int screen = DefaultScreen(dpy);
  s->root_ = RootWindow(dpy, screen);
  // Stay inside the root window: a monitor reaching past it would make every read fail.
  int root_w = DisplayWidth(dpy, screen), root_h = DisplayHeight(dpy, screen);
  s->x_ = std::clamp(monitor.x, 0, std::max(root_w - 1, 0));
  s->y_ = std::clamp(monitor.y, 0, std::max(root_h - 1, 0));
  s->width_ = std::min(static_cast<int>(monitor.width), root_w - s->x_);
  s->height_ = std::min(static_cast<int>(monitor.height), root_h - s->y_);
  if (s->width_ <= 0 || s->height_ <= 0) return CoreError::system("顯示器範圍無效");

  if (!XShmQueryExtension(dpy)) return CoreError::system("X 伺服器不支援 MIT-SHM");
  int damage_error_base = 0;
  if (!XDamageQueryExtension(dpy, &s->damage_event_base_, &damage_error_base)) {
    return CoreError::system("X 伺服器不支援 DAMAGE");
  }
  s->image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, nullptr, &s->shm_,
                              s->width_, s->height_);
  if (!s->image_) return CoreError::system("XShmCreateImage 失敗");
  if (s->image_->bits_per_pixel != 32 || s->image_->byte_order != LSBFirst) {
    return CoreError::system("不支援的像素格式: " + std::to_string(s->image_->bits_per_pixel) + " bpp");
  }
  // The whole picture, then room for one changed rectangle read packed.
  const size_t whole = size_t(s->image_->bytes_per_line) * s->image_->height;
  s->shm_.shmid = shmget(IPC_PRIVATE, whole * 2, IPC_CREAT | 0600);
  if (s->shm_.shmid < 0) return CoreError::system("shmget 失敗");
  s->shm_.shmaddr = s->image_->data = static_cast<char*>(shmat(s->shm_.shmid, nullptr, 0));
  if (s->shm_.shmaddr == reinterpret_cast<char*>(-1)) {
    s->shm_.shmaddr = s->image_->data = nullptr;
    shmctl(s->shm_.shmid, IPC_RMID, nullptr);
    return CoreError::system("shmat 失敗");
  }
  s->scratch_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                                s->shm_.shmaddr + whole, &s->shm_, s->width_, s->height_);
  if (!s->scratch_) return CoreError::system("XShmCreateImage 失敗");
  s->shm_.readOnly = False;
  s->shm_attached_ = XShmAttach(dpy, &s->shm_) != 0;
  XSync(dpy, False);
  // Removed now so that the segment goes away with the last user even after a crash.
  shmctl(s->shm_.shmid, IPC_RMID, nullptr);
  if (!s->shm_attached_) return CoreError::system("XShmAttach 失敗");
  // One event per paint with its rectangle: the capture reads only those.
  s->damage_ = XDamageCreate(dpy, s->root_, XDamageReportRawRectangles);
  XFlush(dpy);
  // One read now, so that a server that cannot serve this segment fails here, not per frame.
  if (!XShmGetImage(dpy, s->root_, s->image_, s->x_, s->y_, AllPlanes)) {
    return CoreError::system("XShmGetImage 失敗");
  }
  return std::unique_ptr<ScreenCaptureStream>(std::move(s));
}

X11CaptureStream::~X11CaptureStream() {
  Display* dpy = display_.get();
  if (dpy && !broken_) {
    if (damage_) XDamageDestroy(dpy, damage_);
    if (shm_attached_) XShmDetach(dpy, &shm_);
    XSync(dpy, False);
  }
  for (XImage* img : {image_, scratch_}) {
    if (!img) continue;
    img->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(img);
  }
  if (shm_.shmaddr) shmdt(shm_.shmaddr);
  display_.reset();
}

void X11CaptureStream::drain_damage() {
  Display* dpy = display_.get();
  const util::PixelRect monitor{x_, y_, width_, height_};
  bool any = false;
  while (!broken_ && XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != damage_event_base_ + XDamageNotify) continue;
    any = true;
    const auto& a = reinterpret_cast<XDamageNotifyEvent&>(ev).area;
    util::PixelRect r = util::PixelRect{a.x, a.y, a.width, a.height}.intersect(monitor);
    if (!r.empty()) damage_rects_.add({r.x - x_, r.y - y_, r.width, r.height});
  }
  // The server keeps the damage as a region too: emptying it keeps that small.
  if (any && !broken_) XDamageSubtract(dpy, damage_, None, None);
}

bool X11CaptureStream::read_damage() {
  Display* dpy = display_.get();
  // A change over most of the screen is cheaper read in one piece.
  if (damage_rects_.area() * 2 > static_cast<long long>(width_) * height_) {
    return XShmGetImage(dpy, root_, image_, x_, y_, AllPlanes);
  }
  auto* whole = reinterpret_cast<uint8_t*>(image_->data);
  const auto* part = reinterpret_cast<const uint8_t*>(scratch_->data);
  for (const util::PixelRect& r : damage_rects_.rects()) {
    // The server writes the rectangle's rows packed; they are then copied into place.
    scratch_->width = r.width;
    scratch_->height = r.height;
    scratch_->bytes_per_line = r.width * 4;
    if (!XShmGetImage(dpy, root_, scratch_, x_ + r.x, y_ + r.y, AllPlanes)) return false;
    for (int row = 0; row < r.height; ++row) {
      std::memcpy(whole + size_t(r.y + row) * image_->bytes_per_line + size_t(r.x) * 4,
                  part + size_t(row) * r.width * 4, size_t(r.width) * 4);
    }
  }
  return true;
}

ScreenCaptureStream::Wait X11CaptureStream::next_frame(std::chrono::milliseconds timeout, CapturedFrame* frame) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  Display* dpy = display_.get();
  for (;;) {
    drain_damage();
    if (broken_) return Wait::Ended;
    const bool whole = dirty_ || refresh_.exchange(false, std::memory_order_acq_rel);
    if (whole || !damage_rects_.empty()) {
      bool ok = whole ? XShmGetImage(dpy, root_, image_, x_, y_, AllPlanes) : read_damage();
      if (!ok || broken_) return Wait::Ended;
      size_t n = 0;
      if (!whole) {
        for (const util::PixelRect& r : damage_rects_.rects()) changed_[n++] = r;
      }
      dirty_ = false;
      damage_rects_.clear();
      *frame = {reinterpret_cast<const uint8_t*>(image_->data), static_cast<size_t>(image_->bytes_per_line),
                static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), {changed_.data(), n}};
      return Wait::Frame;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::Timeout;
    XFlush(dpy);
    pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left));
    if (rc > 0 && (pfd.revents & (POLLHUP | POLLERR)) && !(pfd.revents & POLLIN)) return Wait::Ended;
  }
}

}  // namespace zvr::os::linux_x11
