// Drawing on a test X server and shaping its monitors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvr::test {

struct MonitorRect {
  int x, y, width, height;
};

// Fills a rectangle of the root window with an RGB colour. Returns once the server has drawn it.
void fill_root_rect(const std::string& display, int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b);

// Puts w × h BGRX pixels on the root window at (x, y). Returns once the server has drawn them.
void put_root_image(const std::string& display, int x, int y, int w, int h, const std::vector<uint8_t>& bgra);

// Replaces the server's monitors by these rectangles (the first one primary). The command-line
// tool cannot make an output-less monitor on Xvfb, so this talks RandR directly.
bool set_monitors(const std::string& display, const std::vector<MonitorRect>& monitors);

}  // namespace zvr::test
