/*
 * Starts and tears down the D-Bus pieces that tests run against: a forked child process with a
 * chosen environment, a private dbus-daemon whose address is read from its stdout,
 * gnome-keyring-daemon attached to that bus, and a fake service that answers method calls from a
 * background thread. ChildProcess is the one place that forks. PrivateBus and SecretServiceDaemon
 * each own one and stop it by assigning an empty ChildProcess in their destructors. The libdbus
 * helpers open_bus and close_bus are shared by the name wait and the fake service, and each of
 * those uses its own private connection.
 */
#include "support/sys_dbus.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace zvr::test {

namespace {

// The trailing XXXXXX is replaced in place by mkdtemp, so the returned string is the path of the
// directory it created.
std::string make_temp_dir(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Opens a private connection, so it can be closed here rather than shared, and registers it with
// the bus, which name queries and requests need. On either failure it releases the half-open
// connection and returns nullptr. Thread support is enabled first because the fake service uses
// its connection from its own thread.
DBusConnection* open_bus(const std::string& address) {
  dbus_threads_init_default();
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (c && !dbus_bus_register(c, &err)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    c = nullptr;
  }
  dbus_error_free(&err);
  // Without this, libdbus would exit the whole test program when the daemon goes away.
  if (c) dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

void close_bus(DBusConnection* c) {
  if (!c) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::optional<std::string>& stdin_text, int* stdout_fd) {
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings;
  // Copies the inherited environment, dropping any variable whose "KEY=" prefix matches an entry
  // in `env`. For example, with env {"HOME=/t"} the inherited HOME=/root is dropped and HOME=/t is
  // appended below.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (auto& add : env) {
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(add).substr(0, add.find('=') + 1)) replaced = true;
    }
    if (!replaced) env_strings.emplace_back(kv);
  }
  for (auto& add : env) env_strings.push_back(add);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv is copied because execvpe takes non-const char*; args points into this copy, which lives
  // until the constructor returns.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the original pipe ends out of the exec'd program; dup2 onto 0 or 1 makes
  // copies without that flag.
  if (stdin_text && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (stdout_fd && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Its own process group (a daemon that signals its group must not hit the test), and gone
    // with the test program even when that crashes.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (stdin_text) dup2(in_pipe[0], 0);
    if (stdout_fd) dup2(out_pipe[1], 1);
    // stderr always goes to /dev/null, and stdout does too unless the caller asked for it.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    if (!stdout_fd) dup2(devnull, 1);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec failed, for example when the program is not on PATH.
    _exit(127);
  }
  // The parent's read end is closed first. The whole text is then written in one call and the
  // write end closed, so the child reads it and then sees end of file.
  if (stdin_text) {
    close(in_pipe[0]);
    (void)!write(in_pipe[1], stdin_text->data(), stdin_text->size());
    close(in_pipe[1]);
  }
  if (stdout_fd) {
    close(out_pipe[1]);
    *stdout_fd = out_pipe[0];
  }
}

// A default-constructed or moved-from object has pid_ -1 and does nothing; otherwise waitpid
// blocks until the child has exited after SIGTERM.
ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

PrivateBus::PrivateBus() {
  dir_ = make_temp_dir("zvr-bus-");
  // The config listens on a unix socket in the fresh directory and allows any destination,
  // eavesdropping and ownership of any name; it lists no service directories.
  std::string conf = dir_ + "/bus.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << dir_
                      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  int out = -1;
  // --print-address=1 writes the bus address to fd 1, which is the pipe, and --nofork keeps pid_
  // the daemon itself.
  daemon_ = ChildProcess({"dbus-daemon", "--config-file=" + conf, "--print-address=1", "--nofork"}, {}, std::nullopt,
                         &out);
  // Reads one byte at a time up to the first newline, blocking until the daemon has printed its
  // address or closed its stdout.
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') address_ += c;
  close(out);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
}

PrivateBus::~PrivateBus() {
  // Swapping with an empty ChildProcess hands the daemon's pid to the temporary, whose destructor
  // stops and reaps it before the socket directory is removed.
  daemon_ = ChildProcess();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PrivateBus::make_current(bool also_system_bus) const {
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (also_system_bus) setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

bool PrivateBus::wait_for_name(const std::string& name, int timeout_ms) const {
  DBusConnection* c = open_bus(address_);
  if (!c) return false;
  // Polls every 20 ms until the name has an owner or the deadline passes; with the default 5000 ms
  // that is at most about 250 queries.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    DBusError err;
    dbus_error_init(&err);
    found = dbus_bus_name_has_owner(c, name.c_str(), &err);
    dbus_error_free(&err);
    if (!found) usleep(20000);
  }
  close_bus(c);
  return found;
}

SecretServiceDaemon::SecretServiceDaemon(const PrivateBus& bus) {
  home_ = make_temp_dir("zvr-keyring-");
  std::string run = home_ + "/run";
  // The runtime directory is created owner-only, as XDG_RUNTIME_DIR requires.
  mkdir(run.c_str(), 0700);
  // The environment overrides put the keyring's files under the temporary home and attach it to
  // the private bus. The password goes to the daemon's standard input for --unlock.
  daemon_ = ChildProcess({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                         {"HOME=" + home_, "XDG_DATA_HOME=" + home_ + "/data", "XDG_RUNTIME_DIR=" + run,
                          "DBUS_SESSION_BUS_ADDRESS=" + bus.address()},
                         std::string("test-keyring-password"));
  // The daemon claims its name some time after it starts, so the constructor blocks until the name
  // appears.
  if (!bus.wait_for_name("org.freedesktop.secrets")) throw std::runtime_error("gnome-keyring-daemon did not start");
}

SecretServiceDaemon::~SecretServiceDaemon() {
  // Stops the daemon the same way as PrivateBus does, before deleting its home.
  daemon_ = ChildProcess();
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

FakeDBusService::FakeDBusService(const std::string& bus_address, const std::string& name, Handler handler,
                                 bool never_answer)
    : handler_(std::move(handler)), never_answer_(never_answer) {
  DBusConnection* c = open_bus(bus_address);
  if (!c) throw std::runtime_error("FakeDBusService: cannot connect");
  DBusError err;
  dbus_error_init(&err);
  // DO_NOT_QUEUE makes the request fail rather than wait in line when another connection owns the
  // name, so only primary ownership counts as success.
  int r = dbus_bus_request_name(c, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
  dbus_error_free(&err);
  if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    close_bus(c);
    throw std::runtime_error("FakeDBusService: cannot own " + name);
  }
  // conn_ is set before the thread starts, so run() always sees the connection.
  conn_ = c;
  thread_ = std::thread([this] { run(); });
}

FakeDBusService::~FakeDBusService() {
  // run() checks stop_ after each read_write of at most 50 ms, so join waits about that long; the
  // connection is closed only after the thread has ended.
  stop_ = true;
  thread_.join();
  close_bus(static_cast<DBusConnection*>(conn_));
}

void FakeDBusService::run() {
  auto* c = static_cast<DBusConnection*>(conn_);
  std::vector<DBusMessage*> pending;  // calls left unanswered on purpose
  while (!stop_) {
    // Blocks up to 50 ms for traffic, then drains every message queued so far.
    dbus_connection_read_write(c, 50);
    while (DBusMessage* msg = dbus_connection_pop_message(c)) {
      // Signals and replies are dropped; only method calls are counted and answered.
      if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        dbus_message_unref(msg);
        continue;
      }
      // calls_ counts every method call, including those held back by never_answer_ and
      // Properties.Get calls.
      ++calls_;
      if (never_answer_) {
        // The message stays referenced and unanswered until the loop ends, so the caller gets no
        // reply and only sees its own timeout.
        pending.push_back(msg);
        continue;
      }
      std::string iface = dbus_message_get_interface(msg) ? dbus_message_get_interface(msg) : "";
      std::string member = dbus_message_get_member(msg) ? dbus_message_get_member(msg) : "";
      // Properties.Get carries the interface and property names as its two string arguments, and
      // they are folded into member, as in Get:org.example.Dev.Active. If the arguments do not
      // parse, member stays Get.
      if (iface == "org.freedesktop.DBus.Properties" && member == "Get") {
        const char *pi = nullptr, *pn = nullptr;
        DBusError err;
        dbus_error_init(&err);
        if (dbus_message_get_args(msg, &err, DBUS_TYPE_STRING, &pi, DBUS_TYPE_STRING, &pn, DBUS_TYPE_INVALID)) {
          member = "Get:" + std::string(pi) + "." + pn;
        }
        dbus_error_free(&err);
      }
      std::optional<bool> answer = handler_(iface, member);
      DBusMessage* reply = nullptr;
      if (!answer) {
        reply = dbus_message_new_error(msg, "org.freedesktop.DBus.Error.Failed", "fake: no answer configured");
      } else {
        reply = dbus_message_new_method_return(msg);
        dbus_bool_t v = *answer ? TRUE : FALSE;
        DBusMessageIter it, var;
        dbus_message_iter_init_append(reply, &it);
        // A Properties.Get reply carries a variant, so the boolean is wrapped in one; other
        // methods return the bare boolean.
        if (member.rfind("Get:", 0) == 0) {
          dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &var);
          dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &v);
          dbus_message_iter_close_container(&it, &var);
        } else {
          dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &v);
        }
      }
      dbus_connection_send(c, reply, nullptr);
      dbus_message_unref(reply);
      dbus_message_unref(msg);
    }
  }
  // Held calls are released without a reply when the service stops.
  for (auto* m : pending) dbus_message_unref(m);
}

}  // namespace zvr::test
