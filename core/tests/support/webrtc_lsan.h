// Include once in a test program that runs GStreamer: GLib and GStreamer keep process-wide
// allocations (type system, plugin registry, thread pools) that LeakSanitizer would report.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgio-2.0.so\n";
}
