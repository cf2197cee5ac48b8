// How long a pointer move waits behind a long typed text, on a private Xvfb with a focused text
// client: the text (200 CJK characters, none on the keymap) is sent, then a pointer move; the
// figure is the time from sending the move until the pointer is there.
//   applied in the caller:  both events applied one after the other by the thread that received
//                           them, as a data-channel handler calling the simulator directly would
//   input queue:            both posted to the input thread
// Usage: input_text_pointer_bench [characters=200]
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "input/input_queue.h"
#include "input/input_simulator.h"
#include "support/sys_x11_text_client.h"
#include "support/xvfb.h"
#include "video/target_monitor.h"

using namespace zvr;
using Clock = std::chrono::steady_clock;

namespace {

std::string cjk(char32_t first, int n) {
  std::string s;
  for (char32_t cp = first; cp < first + static_cast<char32_t>(n); ++cp) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

bool pointer_at(Display* dpy, int x, int y) {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return rx == x && ry == y;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int chars = argc > 1 ? std::atoi(argv[1]) : 200;
  test::XvfbServer xvfb("1280x720x24");
  xvfb.make_current();
  test::X11TextClient client(xvfb.display());
  Display* probe = XOpenDisplay(xvfb.display().c_str());
  if (!probe) return 1;
  video::publish_target_monitor(os::MonitorInfo{"", 0, 0, 1280, 720, 1.0, true});
  auto sim = std::make_shared<input::InputSimulator>([] { return os::InputBackend::create(); },
                                                     [] { return os::KeyboardTyper::create(); });
  input::InputQueue queue(sim);

  // Applied in the caller: the move is applied only once the text is typed.
  {
    const std::string text = cjk(0x4E00, chars);
    std::thread receiver([&] {
      (void)sim->simulate(input::InputEvent{input::event::TextInput{text}});
      (void)sim->simulate(input::InputEvent{input::event::MouseMove{0.25f, 0.25f}});
    });
    // The move is sent right after the text; the receiver is still typing.
    auto sent = Clock::now();
    while (!pointer_at(probe, 320, 180)) std::this_thread::yield();
    double waited = ms_since(sent);
    receiver.join();
    client.wait_for_text(text, std::chrono::seconds(60));
    std::printf("applied in the caller: pointer move waited %.0f ms behind %d characters\n", waited, chars);
  }
  client.clear();

  // Input queue: the move goes ahead of the typing.
  {
    const std::string text = cjk(0x4E00 + chars, chars);
    queue.post(input::InputEvent{input::event::TextInput{text}}, input::kNoOwner);
    auto sent = Clock::now();
    queue.post(input::InputEvent{input::event::MouseMove{0.75f, 0.75f}}, input::kNoOwner);
    while (!pointer_at(probe, 960, 540)) std::this_thread::yield();
    double waited = ms_since(sent);
    auto typing = Clock::now();
    client.wait_for_text(text, std::chrono::seconds(60));
    std::printf("input queue: pointer move waited %.1f ms behind %d characters (typing went on %.0f ms more)\n",
                waited, chars, ms_since(typing));
  }
  XCloseDisplay(probe);
  return 0;
}
