// The desktop program: process start, the main window and its page bridge, the tray icon.
// Everything here lives on the GUI (main) thread unless said otherwise.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <span>

#include "dispatcher.h"

class QWebEngineProfile;
class QWidget;

namespace zvr::desktop {

// The page's own origin: zvr://app
inline constexpr char kAppScheme[] = "zvr";
inline constexpr char kAppHost[] = "app";

// zvr://app/<path>, e.g. app_url("privacy.html").
QUrl app_url(const QString& path);
bool is_app_origin(const QUrl& url);

// The persistent profile that serves the embedded page; every window of the program uses it.
// Null before the application started.
QWebEngineProfile* app_profile();

// Queues `fn` to run on the GUI thread; callable from any thread, never waits.
void run_on_gui(std::function<void()> fn);

// A top-level window of the program by its label ("main", "privacy-mask"); null when none.
QWidget* find_window(const QString& label);

// Builds and runs the application; returns the exit code. `extra_commands` must outlive the call.
int run_application(std::span<const CommandRow> extra_commands = {});

}  // namespace zvr::desktop
