#include "app.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <utility>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "assets.h"
#include "command_args.h"
#include "engine.h"
#include "session/host_shutdown.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_device_key.h"
#include "webrtc/peer_connection.h"
#include "os/clipboard.h"
#include "system/qt_clipboard.h"
#include "system/secret_store_watch.h"
#include "event_bridge.h"
#include "download_handler.h"
#include "file_commands.h"
#include "page_bridge.h"
#include "web_engine_env.h"
#include "page_events.h"
#include "panic.h"
#include "runtime.h"
#include "security/password_guard.h"
#include "util/json.h"

namespace zvr::desktop {

namespace {

// The one managed state of the application.
struct AppState {
  std::shared_ptr<CoreEngine> core_engine;
};

// The built-in configuration of the application and its main window.
struct AppConfig {
  QString label = "main";
  QString page = "index.html";
  QString title = "Zavro";
  QSize size{1100, 720};
  QSize minimum_size{800, 600};
};

// How long quitting waits for the session and then for the runtime's threads.
constexpr std::chrono::seconds kQuitLimit{5};
// How long the way out may take once the event loop has ended: the core's stop above, then the
// web engine's teardown and the process's exit, which are not ours to bound one by one.
constexpr std::chrono::seconds kExitLimit{2 * kQuitLimit + std::chrono::seconds{10}};

// Ends the process with `code` should it still be running `kExitLimit` from now; the thread
// touches nothing that exit() destroys.
void end_process_after_limit(int code) {
  std::thread([code] {
    std::this_thread::sleep_for(kExitLimit);
    std::fputs("[Shutdown] still ending after the time allowed; ending now\n", stderr);
    std::_Exit(code);
  }).detach();
}

const char* const kShowItemText = "開啟 Zavro 主畫面";
const char* const kQuitItemText = "完全結束 Zavro";

QPointer<QWebEngineProfile> g_profile;

// ---------------------------------------------------------------------------------------------
// Configuration, built on its own thread with an 8 MiB stack.

AppConfig build_config() {
  for (const char* required : {"/index.html", "/privacy.html"}) {
    if (!find_asset(required)) throw std::runtime_error(std::string("embedded page lacks ") + required);
  }
  auto icon = default_window_icon();
  if (icon.size() != size_t(kIconSize * kIconSize * 4)) throw std::runtime_error("default window icon has a wrong size");
  for (size_t i = 3; i < icon.size(); i += 4) {
    if (icon[i] != 255) throw std::runtime_error("default window icon is not opaque");
  }
  return AppConfig{};
}

bool build_config_on_thread(AppConfig* out) {
  struct Job {
    AppConfig* out;
    std::exception_ptr error;
  } job{out, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          *j->out = build_config();
        } catch (...) {
          j->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("failed to spawn a thread with an 8 MiB stack");
  pthread_join(thread, nullptr);
  if (job.error) {
    report_panic(job.error);
    std::fprintf(stderr, "the application context panicked during creation\n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The embedded page, served under zvr://app/.

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: the page needs a secure context (WebRTC, crypto.subtle, clipboard).
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    const Asset* asset = nullptr;
    if (job->requestMethod() == "GET" && url.host() == kAppHost) asset = find_asset(url.path().toStdString());
    if (!asset) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* body = new QBuffer(job);
    body->setData(QByteArray::fromRawData(reinterpret_cast<const char*>(asset->data), qsizetype(asset->size)));
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArray(mime_type_for(asset->path).data(), qsizetype(mime_type_for(asset->path).size())), body);
  }
};

// ---------------------------------------------------------------------------------------------
// Windows.

void open_externally(const QUrl& url) {
  if (url.scheme() == "http" || url.scheme() == "https") QDesktopServices::openUrl(url);
}

// Keeps the window on the app's own pages: other addresses go to the system browser.
class AppPage : public QWebEnginePage {
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
      // A left-alone request keeps the opener waiting; the request is given a page of its own that
      // only forwards its address. It stays until the main page goes: deleting it early loses the
      // profile's unwritten local storage at exit.
      auto* popup = new AppPage(this->profile(), this, true);
      request.openIn(popup);
    });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (popup_ && is_main_frame) {
      open_externally(url);
      return false;
    }
    if (is_app_origin(url) || url.toString() == "about:blank" || url.toString() == "about:srcdoc") return true;
    if (is_main_frame) open_externally(url);
    return false;
  }

  // The default alert is a modal box that holds the page's script until someone clicks it: on a
  // host nobody sits at, one failed call would leave every later offer unanswered. The text is
  // shown in a box of the window's own that leaves the page running; a newer alert takes the open
  // box over instead of piling up boxes.
  void javaScriptAlert(const QUrl&, const QString& text) override {
    if (!notice_) {
      QWidget* window = QWebEngineView::forPage(this);
      notice_ = new QMessageBox(QMessageBox::Information, window ? window->windowTitle() : QString(), QString(),
                                QMessageBox::Ok, window);
      notice_->setAttribute(Qt::WA_DeleteOnClose);
      notice_->setWindowModality(Qt::NonModal);
    }
    notice_->setText(text);
    notice_->show();
    notice_->raise();
  }

 private:
  AppPage(QWebEngineProfile* profile, QObject* parent, bool popup) : QWebEnginePage(profile, parent), popup_(popup) {}

  bool popup_ = false;
  QPointer<QMessageBox> notice_;
};

void bring_back(QWidget* window) {
  if (!window) return;
  window->show();
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->raise();
  window->activateWindow();
}

class MainWindow : public QWebEngineView {
 public:
  MainWindow(const AppConfig& config, std::function<bool()> tray_shown)
      : tray_shown_(std::move(tray_shown)) {
    setObjectName(config.label);
    setWindowTitle(config.title);
    setMinimumSize(config.minimum_size);
    resize(config.size);
  }

 protected:
  // Closing hides the window; the program goes on from its tray icon. Without a tray the window
  // is minimised instead, so that it always stays reachable.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    if (tray_shown_()) hide();
    else showMinimized();
  }

 private:
  std::function<bool()> tray_shown_;
};

// SIGTERM, SIGINT and SIGHUP end the event loop normally, so that the profile is written out.
// They are blocked in every thread (threads inherit the mask) and read from a signalfd on the
// GUI thread, whatever handlers the web engine installs for them.
sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

void quit_on_signals(QApplication& app) {
  sigset_t set = quit_signals();
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [fd] {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == sizeof info) {
    }
    QCoreApplication::exit(0);  // not quit(): that asks the windows, and closing only hides them
  });
}

// Qt's X11 backend ends the process with exit() from the GUI thread when its X server goes away.
// The core is stopped there first, as on a normal quit: the controller is told the session ended.
std::function<void()> g_stop_core_at_exit;
std::thread::id g_gui_thread;

void stop_core_at_exit() {
  // Only on the GUI thread: from a runtime thread, waiting for the runtime would wait for itself.
  if (!g_stop_core_at_exit || std::this_thread::get_id() != g_gui_thread) return;
  std::cerr << "[Shutdown] the program ends while running (its display went away): ending the session first\n";
  std::exchange(g_stop_core_at_exit, nullptr)();
}

QString profile_directory() {
  QString dir = qEnvironmentVariable("ZVR_PROFILE_DIR");
  if (!dir.isEmpty()) return dir;
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/webengine";
}

}  // namespace

QUrl app_url(const QString& path) {
  QUrl url;
  url.setScheme(kAppScheme);
  url.setHost(kAppHost);
  url.setPath("/" + path);
  return url;
}

bool is_app_origin(const QUrl& url) {
  return url.scheme() == kAppScheme && url.host() == kAppHost && url.port() == -1 && url.userInfo().isEmpty();
}

QWebEngineProfile* app_profile() { return g_profile.data(); }

void run_on_gui(std::function<void()> fn) {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

QWidget* find_window(const QString& label) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == label) return w;
  }
  return nullptr;
}

int run_application(std::span<const CommandRow> extra_commands) {
  prepare_web_engine_environment();
  sigset_t blocked = quit_signals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // Programs started through fork() get the default mask back (posix_spawn callers set it).
  pthread_atfork(nullptr, nullptr, [] {
    sigset_t set = quit_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  });
  register_app_scheme();
  AppConfig config;
  if (!build_config_on_thread(&config)) return 101;

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  static int argc = 1;
  static char program_name[] = "zavro";
  static char* argv[] = {program_name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName("zavro");
  QApplication::setApplicationVersion(ZVR_VERSION);
  QApplication::setQuitOnLastWindowClosed(false);
  auto icon_bytes = default_window_icon();
  const QIcon icon(QPixmap::fromImage(
      QImage(icon_bytes.data(), kIconSize, kIconSize, kIconSize * 4, QImage::Format_RGBA8888).copy()));
  QApplication::setWindowIcon(icon);
  quit_on_signals(app);
  auto clipboard = std::make_shared<QtClipboard>();
  os::set_clipboard(clipboard);

  Runtime runtime;
  // The WebRTC stack and its DTLS certificate are made ahead, off the GUI thread, so the first
  // controller doesn't wait for them.
  boost::asio::post(runtime.blocking_executor(), [] {
    if (auto r = prepare_webrtc_stack(); !r) std::cerr << "[WebRTC] " << r.error().display() << '\n';
  });
  AppState state{CoreEngine::create(runtime.executor(), runtime.blocking_executor())};
  // The password guard's counts outlive a page reload and a restart of the program.
  state.core_engine->password_guard = std::make_shared<zvr::security::PasswordGuard>(std::filesystem::path(
      (QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/password-guard.json").toStdString()));
  {
    // Logins carry this device's key, so that no other device can take over its ID at the relay:
    // the secret store's, or, where the store cannot be read, the key file in the state folder.
    auto o = state.core_engine->signaling_options.get();
    o.device_key = [] { return load_or_create_device_key(); };
    state.core_engine->signaling_options.set(o);
  }
  // Partial files of window receives that an earlier run left unfinished.
  remove_leftover_received_files(state.core_engine);
  Dispatcher dispatcher(state.core_engine, runtime.executor(), extra_commands);

  auto* profile = new QWebEngineProfile(QStringLiteral("zavro"), &app);
  const QString storage = profile_directory();
  profile->setPersistentStoragePath(storage);
  profile->setCachePath(storage + "/cache");
  profile->installUrlSchemeHandler(kAppScheme, new AssetSchemeHandler(profile));
  g_profile = profile;

  int code = 0;
  {
    QMenu menu;
    QSystemTrayIcon tray(icon);
    QWebChannel channel;
    MainWindow window(config, [&tray] { return QSystemTrayIcon::isSystemTrayAvailable() && tray.isVisible(); });
    auto* page = new AppPage(profile, &window);
    PageBridge bridge(config.label, page, dispatcher);
    channel.registerObject(QStringLiteral("zvrBridge"), &bridge);
    page->setWebChannel(&channel);
    new DownloadHandler(profile, page, &bridge);  // owned by the page

    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channel_js.open(QIODevice::ReadOnly)) throw std::runtime_error("qwebchannel.js is missing from Qt");
    QWebEngineScript script;
    script.setName(QStringLiteral("zvr-bridge"));
    script.setSourceCode(QString::fromUtf8(channel_js.readAll()) + QString::fromUtf8(kBridgeAdapter));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
    window.setPage(page);
    set_page_event_sink(std::make_shared<BridgeEventSink>(&bridge));
    SecretStoreWatch secret_watch(
        [&bridge] { bridge.deliver(QStringLiteral("static-password-changed"), QStringLiteral("null")); });

    // Tray icon with its menu; the menu does not open on a left click, which shows the window.
    QAction* show_item = menu.addAction(QString::fromUtf8(kShowItemText));
    QAction* quit_item = menu.addAction(QString::fromUtf8(kQuitItemText));
    QObject::connect(show_item, &QAction::triggered, &window, [&window] { bring_back(&window); });
    QObject::connect(quit_item, &QAction::triggered, &app, [] { QCoreApplication::exit(0); });
    tray.setContextMenu(&menu);
    tray.setToolTip(QStringLiteral("Zavro"));
    QObject::connect(&tray, &QSystemTrayIcon::activated, &window, [&window](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger) bring_back(&window);
    });
    tray.show();

    // The event bridge is subscribed before the page loads, so the page misses nothing it listens to.
    spawn_task(runtime.executor(), forward_engine_events(state.core_engine, state.core_engine->subscribe_events()),
               "event bridge");

    page->load(app_url(config.page));
    window.show();
    window.activateWindow();

    // Quit, also with a live session: the GUI thread answers no more clipboard calls, the session
    // ends (its capture and audio loops with it), signaling stops, and the core's tasks are
    // waited for before the runtime stops. Every wait is bounded: nothing keeps the process.
    auto stop_core = [&] {
      clipboard->close();
      set_page_event_sink(nullptr);
      (void)shutdown_host(state.core_engine, kQuitLimit);
      if (!runtime.stop(kQuitLimit)) std::cerr << "[Shutdown] runtime threads still busy; quitting without them\n";
      // Commands still pending are destroyed with the runtime, after the bridge: they answer nobody.
      dispatcher.close();
    };
    g_gui_thread = std::this_thread::get_id();
    g_stop_core_at_exit = stop_core;
    static const bool at_exit_registered = std::atexit(stop_core_at_exit) == 0;
    (void)at_exit_registered;

    code = app.exec();
    end_process_after_limit(code);

    if (auto stop = std::exchange(g_stop_core_at_exit, nullptr)) stop();
  }
  g_profile.clear();
  delete profile;
  return code;
}

}  // namespace zvr::desktop

