// D-Bus parts for system-service tests: a private bus with nothing on it but what the test puts
// there (no service activation, so no daemon is started behind the test's back), the real
// Secret Service daemon on it, and tiny fake services written with libdbus.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zvr::test {

// Runs a child process; killed (SIGTERM, then waited for) on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] is looked up on PATH. `env` entries "K=V" are added to the current environment.
  // `stdin_text`, when given, is written to the child's standard input, which is then closed.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::optional<std::string>& stdin_text = std::nullopt, int* stdout_fd = nullptr);
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~ChildProcess();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

class PrivateBus {
 public:
  PrivateBus();  // throws std::runtime_error when dbus-daemon cannot start
  ~PrivateBus();
  const std::string& address() const { return address_; }
  // Points DBUS_SESSION_BUS_ADDRESS (and DBUS_SYSTEM_BUS_ADDRESS) of this process at the bus.
  void make_current(bool also_system_bus = false) const;
  // Waits until `name` has an owner on the bus; false on timeout.
  bool wait_for_name(const std::string& name, int timeout_ms = 5000) const;

 private:
  std::string dir_;
  std::string address_;
  ChildProcess daemon_;
};

// gnome-keyring-daemon (secrets component) on `bus`, unlocked with a throw-away password, its
// files in a fresh temporary home.
class SecretServiceDaemon {
 public:
  explicit SecretServiceDaemon(const PrivateBus& bus);
  ~SecretServiceDaemon();

 private:
  std::string home_;
  ChildProcess daemon_;
};

// A service on a bus, answering from its own thread. The handler gets (interface, member) of each
// method call without arguments and of Properties.Get (member "Get:<interface>.<property>") and
// gives the boolean to answer; nullopt answers with an error; `never_answer` leaves every call
// pending.
class FakeDBusService {
 public:
  using Handler = std::function<std::optional<bool>(const std::string& interface, const std::string& member)>;
  FakeDBusService(const std::string& bus_address, const std::string& name, Handler handler,
                  bool never_answer = false);
  ~FakeDBusService();
  int calls() const { return calls_; }

 private:
  void run();
  void* conn_ = nullptr;  // DBusConnection*
  Handler handler_;
  bool never_answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

}  // namespace zvr::test
