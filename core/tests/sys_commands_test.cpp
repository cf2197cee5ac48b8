// System-service commands on real parts: Xvfb for the display, a private D-Bus with small fake
// desktop services for the lock probe, a loopback UDP listener for Wake-on-LAN.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "os/clipboard.h"
#include "os/monitors.h"
#include "support/sys_dbus.h"
#include "support/sys_engine.h"
#include "support/xvfb.h"
#include "system/monitor_list.h"
#include "system/system_commands.h"
#include "util/json.h"
#include "wol.h"

// Last: Xlib's macros (Status, None...) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace zvr {
namespace {

// --- lock probe ---------------------------------------------------------------------------------

class LockProbeTest : public ::testing::Test {
 protected:
  // One bus for the whole program: libdbus reads the bus addresses once per process.
  static void SetUpTestSuite() {
    // The bus is created once per suite and shared by every test. Each FakeDBusService lives only
    // for one loop iteration or one test body, so no service carries over into the next case.
    bus_ = new test::PrivateBus();
    // The argument asks for the system bus to be pointed at this same private bus. That lets the
    // logind case, which is asked over the system bus, be served by a fake on the one bus.
    bus_->make_current(/*also_system_bus=*/true);
  }
  // Deleting and nulling the shared bus here keeps a later suite from reaching a stale pointer.
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  // Runs the lock check to completion on the engine and returns its JSON. A failed run is only a
  // non-fatal expectation, so the value is still returned and compared by the caller.
  nlohmann::json probe() {
    auto r = sys_.run(system::check_host_screen_locked(sys_.engine));
    EXPECT_TRUE(r.ok);
    return r.value;
  }
  // Builds a handler that answers `value` only for the exact interface and member pair and returns
  // nullopt for every other call. For the logind case the member string is "Get:" followed by the
  // property name, so the Properties.Get target is matched as well.
  static test::FakeDBusService::Handler answer(const std::string& interface, const std::string& member, bool value) {
    return [=](const std::string& i, const std::string& m) -> std::optional<bool> {
      if (i == interface && m == member) return value;
      return std::nullopt;
    };
  }
  static test::PrivateBus* bus_;
  test::SysEngine sys_;
};
test::PrivateBus* LockProbeTest::bus_ = nullptr;

// No fake is registered on the bus, so no source answers and the result must read as unlocked.
// write_sorted fixes the key order, so the whole object can be compared as one string.
TEST_F(LockProbeTest, NothingToAskMeansNotLocked) {
  EXPECT_EQ(json::write_sorted(probe()), "{\"locked\":false,\"platform\":\"linux\",\"supportsPasswordInjection\":true}");
}

TEST_F(LockProbeTest, EachSourceIsHeard) {
  struct Case {
    const char* name;
    const char* bus_name;
    const char* interface;
    const char* member;
    bool value;
  };
  // Each source has both a true and a false answer. That proves the probe reports the answered
  // value, and not merely that a service is present.
  const Case cases[] = {
      {"screen saver active", "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver", "GetActive", true},
      {"screen saver inactive", "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver", "GetActive", false},
      {"gnome screen saver active", "org.gnome.ScreenSaver", "org.gnome.ScreenSaver", "GetActive", true},
      {"logind locked hint", "org.freedesktop.login1", "org.freedesktop.DBus.Properties",
       "Get:org.freedesktop.login1.Session.LockedHint", true},
      {"logind not locked", "org.freedesktop.login1", "org.freedesktop.DBus.Properties",
       "Get:org.freedesktop.login1.Session.LockedHint", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so only one fake is on the bus per case. calls() > 0 shows the probe
    // actually asked this service.
    test::FakeDBusService fake(bus_->address(), c.bus_name, answer(c.interface, c.member, c.value));
    auto r = probe();
    EXPECT_EQ(r["locked"], c.value);
    EXPECT_GT(fake.calls(), 0);
  }
}

// The handler never returns a value. The test requires "locked": false within 3 s, so the probe
// must bound its wait on a service that stays silent.
TEST_F(LockProbeTest, ServiceThatNeverAnswersReadsAsNotLockedInBoundedTime) {
  test::FakeDBusService silent(bus_->address(), "org.freedesktop.ScreenSaver",
                               [](const std::string&, const std::string&) { return std::nullopt; }, true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe()["locked"], false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// --- display: wake, permissions, monitor list -------------------------------------------------------

class DisplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The helper returns an owning pointer. release() hands that ownership to the static, which
    // TearDownTestSuite deletes.
    xvfb_ = test::start_uneven_two_monitor_xvfb().release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  // Applied again before every test because PermissionsFollowTheDisplay points DISPLAY at a dead
  // address and does not restore it.
  void SetUp() override { xvfb_->make_current(); }
  static test::XvfbServer* xvfb_;
  test::SysEngine sys_;
};
test::XvfbServer* DisplayTest::xvfb_ = nullptr;

TEST_F(DisplayTest, MonitorListIsExactAndInCaptureOrder) {
  auto message = system::build_monitor_list_message();
  ASSERT_TRUE(message.has_value());
  // The two monitors have uneven sizes: A is 1600x900 at x 0, and B is 960x1440 at x 1600, which
  // is A's right edge (0 + 1600). Ids follow list order.
  EXPECT_EQ(json::write_sorted(*message),
            "{\"current\":0,\"monitors\":["
            "{\"height\":900,\"id\":0,\"is_primary\":true,\"name\":\"A\",\"scale_factor\":1.0,\"width\":1600,"
            "\"x\":0,\"y\":0},"
            "{\"height\":1440,\"id\":1,\"is_primary\":false,\"name\":\"B\",\"scale_factor\":1.0,\"width\":960,"
            "\"x\":1600,\"y\":0}],"
            "\"type\":\"monitor_list\"}");
  // Entry i is the monitor the capture uses for index i.
  auto captured = os::list_monitors();
  // The message must list the same count as os::list_monitors. Each entry's geometry must then
  // match the captured monitor at the same index.
  ASSERT_EQ(captured.size(), (*message)["monitors"].size());
  for (size_t i = 0; i < captured.size(); ++i) {
    const auto& e = (*message)["monitors"][i];
    EXPECT_EQ(e["x"], captured[i].x);
    EXPECT_EQ(e["y"], captured[i].y);
    EXPECT_EQ(e["width"], captured[i].width);
    EXPECT_EQ(e["height"], captured[i].height);
  }
}

TEST_F(DisplayTest, PermissionsFollowTheDisplay) {
  // The check reads true while the Xvfb display is reachable. With DISPLAY moved to :4097 it reads
  // false, and the monitor list has no value at all.
  EXPECT_EQ(sys_.run(system::check_macos_permissions(sys_.engine)).value, true);
  setenv("DISPLAY", ":4097", 1);  // nothing listens there
  EXPECT_EQ(sys_.run(system::check_macos_permissions(sys_.engine)).value, false);
  EXPECT_FALSE(system::build_monitor_list_message().has_value());
}

TEST_F(DisplayTest, WakeDisplayTurnsItOn) {
  // A separate client connection forces the display off, so wake_display has a real state to undo.
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  int ev = 0, err = 0;
  // Xvfb may lack DPMS. In that case only the command's result is checked, and the level checks
  // further down are skipped.
  bool dpms = DPMSQueryExtension(dpy, &ev, &err) && DPMSCapable(dpy);
  if (dpms) {
    DPMSEnable(dpy);
    DPMSForceLevel(dpy, DPMSModeOff);
    XSync(dpy, False);
  }
  // The second call runs against a display that is already on and must still succeed with null.
  for (int i = 0; i < 2; ++i) {  // twice: each call answers null
    auto r = sys_.run(system::wake_display(sys_.engine));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
  }
  if (dpms) {
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(dpy, &level, &enabled);
    // DPMSInfo reads the current power level, which must be back to On after the wake.
    EXPECT_EQ(level, DPMSModeOn);
  }
  XCloseDisplay(dpy);
}

// --- Wake-on-LAN ------------------------------------------------------------------------------------

class WakeOnLanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    setenv("ZVR_WOL_TARGET", ("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
  }
  // Unsetting the variable keeps BroadcastPortNineUnlessSet and later suites from seeing this
  // fixture's target.
  void TearDown() override {
    close(fd_);
    unsetenv("ZVR_WOL_TARGET");
  }
  // The next datagram, or empty after a short wait.
  std::vector<uint8_t> receive() {
    // Waits up to 1000 ms for one datagram. The 2048-byte buffer is far larger than the 102-byte
    // packet.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return {};
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // recv returns -1 on error; that case becomes an empty vector rather than a negative resize.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  int fd_ = -1;
  test::SysEngine sys_;
};

TEST_F(WakeOnLanTest, EveryAcceptedFormSendsTheSamePacket) {
  // The expected magic packet is 6 bytes of 0xFF followed by the MAC 16 times: 6 + 16 × 6 = 102
  // bytes.
  std::vector<uint8_t> expected(6, 0xFF);
  for (int r = 0; r < 16; ++r) {
    for (uint8_t b : {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}) expected.push_back(b);
  }
  ASSERT_EQ(expected.size(), 102u);
  // Accepted forms are upper or lower case, colons, hyphens, dots, no separators, surrounding
  // spaces, and a trailing ":zz". Together with the refusals below, the cases fit a rule that
  // exactly 12 hex digits must be found. ":zz" adds none, while ":07" adds two, giving 14.
  for (const char* mac : {"A1:B2:C3:D4:E5:F6", "a1-b2-c3-d4-e5-f6", "a1b2c3d4e5f6", " a1.b2.c3.d4.e5.f6 ", "A1:B2:C3:D4:E5:F6:zz"}) {
    SCOPED_TRACE(mac);
    auto r = sys_.run(system::wake_device(sys_.engine, mac));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    // Each form must produce exactly the expected datagram. Reading one datagram per form keeps a
    // packet from spilling into the next iteration.
    EXPECT_EQ(receive(), expected);
  }
}

TEST_F(WakeOnLanTest, WrongLengthsAreRefusedAndNothingIsSent) {
  // "mac 112233445566" is refused. If only hex digits are counted, the 'a' and 'c' of "mac" make
  // 14.
  for (const char* mac : {"A1:B2:C3:D4:E5", "", "mac 112233445566", "A1:B2:C3:D4:E5:F6:07"}) {
    SCOPED_TRACE(mac);
    auto r = sys_.run(system::wake_device(sys_.engine, mac));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "無效的 MAC 地址長度");
  }
  // After all the refusals, no datagram arrives within the one-second wait.
  EXPECT_TRUE(receive().empty());
}

TEST_F(WakeOnLanTest, BadTargetSettingIsAClearError) {
  // A host name is refused, and the error names only the host part ("example.org") without the
  // port. An address with no port at all is refused the same way.
  setenv("ZVR_WOL_TARGET", "example.org:9", 1);
  auto r = sys_.run(system::wake_device(sys_.engine, "a1b2c3d4e5f6"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid ZVR_WOL_TARGET: example.org");
  setenv("ZVR_WOL_TARGET", "127.0.0.1", 1);
  EXPECT_EQ(sys_.run(system::wake_device(sys_.engine, "a1b2c3d4e5f6")).error, "invalid ZVR_WOL_TARGET: 127.0.0.1");
}

// With the variable unset, the target falls back to the limited broadcast address on port 9.
TEST(WakeOnLanDefaults, BroadcastPortNineUnlessSet) {
  unsetenv("ZVR_WOL_TARGET");
  auto t = wol::target_from_environment();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->host, "255.255.255.255");
  EXPECT_EQ(t->port, 9);
}

// --- MAC address, virtual monitors, start-up settings, clipboard ------------------------------------

TEST(LocalMac, UpperCaseColonFormOrTheNotFoundText) {
  // Each byte becomes two upper-case hex digits joined by colons; for example, 0x0A becomes "0A".
  EXPECT_EQ(wol::format_mac({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}), "0A:1B:2C:3D:4E:5F");
  // The result depends on the machine's interfaces, so either outcome is accepted, each with its
  // own exact form.
  auto r = system::get_local_mac_address();
  if (r.ok) {
    EXPECT_TRUE(std::regex_match(r.value.get<std::string>(), std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}")));
  } else {
    EXPECT_EQ(r.error, "無法找到 MAC 地址");  // e.g. a network namespace with loopback only
  }
}

TEST(VirtualMonitor, AnswersAndPrintsWhatWasAsked) {
  test::SysEngine sys;
  // Both commands' printed lines are captured. Their answers join the requested arguments with
  // '|', in the order they were passed.
  testing::internal::CaptureStdout();
  auto plug = sys.run(system::plug_virtual_monitor(sys.engine, 1, 1920, 1080, 60));
  auto unplug = sys.run(system::unplug_virtual_monitor(sys.engine, 1));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(plug.value, "plug_success|1|1920|1080|60");
  EXPECT_EQ(unplug.value, "unplug_success|1");
  EXPECT_EQ(out,
            "非 Windows 平台模擬：插入虛擬螢幕 #1，解析度: 1920x1080，更新率: 60Hz\n"
            "非 Windows 平台模擬：拔除虛擬螢幕 #1\n");
}

TEST(StartupSettings, StartsTheToolWithoutShellOrSaysThereIsNone) {
  // The desktop program blocks its quit signals in every thread; the tool must not inherit that.
  sigset_t quit, old_mask;
  // The quit signals are blocked in this thread before the launch. A tool that inherited this mask
  // would report nonzero SigBlk, and old_mask restores the test's own mask at the end.
  sigemptyset(&quit);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&quit, sig);
  pthread_sigmask(SIG_BLOCK, &quit, &old_mask);
  test::SysEngine sys;
  // A per-process folder keeps test runs on the same machine from sharing PATH entries or the
  // marker.
  auto dir = std::filesystem::temp_directory_path() / ("zvr-path-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto marker = dir / "ran";
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";

  // With PATH holding only the empty folder, no known settings tool can be found, and the command
  // must fail with its fixed text.
  setenv("PATH", dir.c_str(), 1);  // no tool at all
  auto none = sys.run(system::open_login_items_settings(sys.engine));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, "此桌面沒有可開啟的登入項目設定");

  auto tool = dir / "gnome-session-properties";
  // The mask is read by the shell itself, before it forks anything: a shell waiting for a child
  // blocks every signal meanwhile, which a child reading /proc/$$ would see.
  std::ofstream(tool) << "#!/bin/sh\nwhile read -r k v; do [ \"$k\" = SigBlk: ] && b=$v; done < /proc/$$/status\n"
                      << "{ echo \"$#\"; echo \"$b\"; } > '" << marker.string() << ".part' && mv '" << marker.string()
                      << ".part' '" << marker.string() << "'\n";
  // owner_all adds the execute bit; without it the tool could not be started from PATH.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // The folder is prepended so the fake tool is found first. The old PATH still follows, so
  // /bin/sh and the tools the script uses resolve.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  auto ok = sys.run(system::open_login_items_settings(sys.engine));
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.value.is_null());
  // Waits 1500 × 20 ms = 30 s at most. The script writes to ".part" and then renames, so the
  // marker only exists once both lines are complete.
  for (int i = 0; i < 1500 && !std::filesystem::exists(marker); ++i) usleep(20000);  // up to 30 s
  std::ifstream in(marker);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "0");  // started with no arguments
  std::string blocked;
  std::getline(in, blocked);
  // SigBlk is 16 hex digits. All zeros means the tool started with no signal blocked.
  EXPECT_EQ(blocked, "0000000000000000");  // the default signal mask

  setenv("PATH", old_path.c_str(), 1);
  // The mask is restored only after the marker is read, so the launch happened under the blocked
  // mask this test set up.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::filesystem::remove_all(dir);
}

// Starts with no text and no failure. Setting `fail` makes both reads and writes return the same
// system error.
class FakeClipboard : public os::Clipboard {
 public:
  Result<std::optional<std::string>> read_text() override {
    if (fail) return CoreError::system("Unknown error while interacting with the clipboard: refused");
    return text;
  }
  Result<void> write_text(const std::string& t) override {
    if (fail) return CoreError::system("Unknown error while interacting with the clipboard: refused");
    text = t;
    return {};
  }
  std::optional<std::string> text;
  bool fail = false;
};

TEST(ClipboardCommands, UseTheInstalledClipboardAndItsTexts) {
  test::SysEngine sys;
  // With no clipboard installed, the read reports the no-clipboard error.
  os::set_clipboard(nullptr);
  EXPECT_EQ(sys.run(system::read_clipboard(sys.engine)).error,
            "Unknown error while interacting with the clipboard: no clipboard available");

  auto fake = std::make_shared<FakeClipboard>();
  os::set_clipboard(fake);
  // An installed clipboard whose text is nullopt yields the "not available or empty" error rather
  // than an empty string.
  EXPECT_EQ(sys.run(system::read_clipboard(sys.engine)).error,
            "The clipboard contents were not available in the requested format or the clipboard is empty.");
  // UTF-8 bytes written through the command read back unchanged.
  EXPECT_TRUE(sys.run(system::write_clipboard(sys.engine, "h\xC3\xA9llo")).ok);
  EXPECT_EQ(sys.run(system::read_clipboard(sys.engine)).value, "h\xC3\xA9llo");
  fake->fail = true;
  EXPECT_EQ(sys.run(system::write_clipboard(sys.engine, "x")).error,
            "Unknown error while interacting with the clipboard: refused");
  // The clipboard is a process-wide setting, so it is cleared here to keep the fake from outliving
  // this test.
  os::set_clipboard(nullptr);
}

}  // namespace
}  // namespace zvr
