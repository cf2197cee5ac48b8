// The one Qt application of a test program, on the current DISPLAY through xcb.
#pragma once

#include <QApplication>

#include <cstdlib>

namespace zvr::test {

inline QApplication* start_qt_app_on_x() {
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Qt keeps argc and argv for the application's lifetime.
  static int argc = 1;
  static char arg0[] = "zvr_sys_test";
  static char* argv[] = {arg0, nullptr};
  return new QApplication(argc, argv);
}

}  // namespace zvr::test
