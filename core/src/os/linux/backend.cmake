# The Linux backend's packages: X11 (capture, input, monitors, display wake), PulseAudio (audio
# source), D-Bus (lock probe, permissions, start-up settings) and QtKeychain over the Secret
# Service (secret store), which runs Qt's event loop on a thread of its own.
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xext xtst xi xfixes xrandr xdamage)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
find_package(Qt6 REQUIRED COMPONENTS Core DBus)
find_package(Qt6Keychain REQUIRED)
target_link_libraries(zvr_core PUBLIC
  PkgConfig::X11LIBS PkgConfig::PULSE PkgConfig::DBUS PkgConfig::GIO
  Qt6::Core Qt6::DBus ${QTKEYCHAIN_LIBRARIES})
# The process's own nanosleep() (sctp_timer_batching.cpp) must be linked into every program and
# be the one the dynamically loaded GStreamer plugins call.
target_link_options(zvr_core INTERFACE "LINKER:--undefined=nanosleep" "LINKER:--export-dynamic-symbol=nanosleep")
