/*
 * Runs a minimal X client. The constructor opens a display connection, creates and maps a window
 * with an input context, gives it the focus, and then starts a thread that reads events. That
 * thread turns each key press into a Press (keysym and UTF-8 text) and appends it under mutex_.
 * Readers take the same lock, and wait_until sleeps on cv_, which the thread signals after each
 * press. The destructor wakes the thread through stop_pipe_ and joins it before releasing the X
 * resources.
 */
#include "support/sys_x11_text_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <stdexcept>

namespace zvr::test {

namespace {
Display* D(void* p) { return static_cast<Display*>(p); }

// Xutf8LookupString needs a UTF-8 locale for its input method.
void use_utf8_locale() {
  // Takes the first name that setlocale accepts and Xlib supports. "@im=none" then selects Xlib's
  // built-in input method, so no external input method server is needed.
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) && XSupportsLocale()) break;
  }
  XSetLocaleModifiers("@im=none");
}
}  // namespace

X11TextClient::X11TextClient(const std::string& display) {
  // Must come before any other Xlib call, since the event thread and focus() share the connection.
  XInitThreads();
  use_utf8_locale();
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) throw std::runtime_error("X11TextClient: cannot open display " + display);
  dpy_ = dpy;
  int screen = DefaultScreen(dpy);
  Window w = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 10, 10, 200, 100, 0, BlackPixel(dpy, screen),
                                 WhitePixel(dpy, screen));
  window_ = w;
  XSelectInput(dpy, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  XStoreName(dpy, w, "zvr-text-client");
  XIM im = XOpenIM(dpy, nullptr, nullptr, nullptr);
  if (!im) {
    XCloseDisplay(dpy);
    throw std::runtime_error("X11TextClient: no input method");
  }
  im_ = im;
  XIC ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w, XNFocusWindow, w,
                     nullptr);
  if (!ic) {
    XCloseIM(im);
    XCloseDisplay(dpy);
    throw std::runtime_error("X11TextClient: no input context");
  }
  ic_ = ic;
  XMapRaised(dpy, w);
  XEvent ev;
  // Keyboard focus can only be set on a viewable window, so this waits for MapNotify first and
  // skips other structure events.
  do {
    XWindowEvent(dpy, w, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSetICFocus(ic);
  XSync(dpy, False);
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("X11TextClient: pipe failed");
  thread_ = std::thread([this] { run(); });
}

X11TextClient::~X11TextClient() {
  if (thread_.joinable()) {
    // One byte on the pipe makes run() return at its next wakeup.
    char c = 'q';
    (void)!write(stop_pipe_[1], &c, 1);
    thread_.join();
  }
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  XDestroyIC(static_cast<XIC>(ic_));
  XCloseIM(static_cast<XIM>(im_));
  XDestroyWindow(D(dpy_), window_);
  XCloseDisplay(D(dpy_));
}

void X11TextClient::run() {
  Display* dpy = D(dpy_);
  XIC ic = static_cast<XIC>(ic_);
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    // Buffered events are drained before polling, because poll on the socket would not see events
    // that Xlib has already read.
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (XFilterEvent(&ev, None)) continue;
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (ev.type == KeyPress) {
        char buf[64];
        KeySym ks = NoSymbol;
        Status status = 0;
        // Keys with no text (status XLookupKeySym) still record a Press, with empty text.
        int n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf, &ks, &status);
        std::string text;
        // On overflow n is the number of bytes needed, so the lookup is repeated with a buffer of
        // exactly that size.
        if (status == XBufferOverflow) {
          std::string big(static_cast<size_t>(n), '\0');
          n = Xutf8LookupString(ic, &ev.xkey, big.data(), n, &ks, &status);
          text = big.substr(0, static_cast<size_t>(std::max(n, 0)));
        } else if (status == XLookupChars || status == XLookupBoth) {
          text.assign(buf, static_cast<size_t>(std::max(n, 0)));
        }
        {
          std::lock_guard g(mutex_);
          presses_.push_back({static_cast<unsigned long>(ks), std::move(text)});
        }
        cv_.notify_all();
      }
    }
    // Blocks with no timeout until the X socket or the stop pipe is readable; a failed poll, for
    // example one interrupted by a signal, simply retries.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
  }
}

std::string X11TextClient::text() const {
  std::lock_guard g(mutex_);
  std::string out;
  for (auto& p : presses_) out += p.text;
  return out;
}

std::vector<X11TextClient::Press> X11TextClient::presses() const {
  std::lock_guard g(mutex_);
  return presses_;
}

void X11TextClient::clear() {
  std::lock_guard g(mutex_);
  presses_.clear();
}

bool X11TextClient::wait_until(const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the first wait, so text that already matches returns true at
  // once; each wakeup rebuilds the full text.
  return cv_.wait_for(lock, timeout, [&] {
    std::string out;
    for (auto& p : presses_) out += p.text;
    return pred(out);
  });
}

bool X11TextClient::wait_for_text(const std::string& expected, std::chrono::milliseconds timeout) const {
  return wait_until([&](const std::string& t) { return t == expected; }, timeout);
}

void X11TextClient::focus() {
  XSetInputFocus(D(dpy_), window_, RevertToParent, CurrentTime);
  XSync(D(dpy_), False);
}

// Asks the server, so the answer reflects focus changes made by other clients.
bool X11TextClient::has_focus() const {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(D(dpy_), &focus, &revert);
  return focus == window_;
}

}  // namespace zvr::test
