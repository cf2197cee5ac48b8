// The device key and device ID on disk, with no secret store to talk to (the test environment has
// no session bus): the key file is made once, privately and whole, and whatever cannot be read is
// an error, never a new key or ID in its place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "signaling/signaling_device_files.h"
#include "signaling/signaling_device_id.h"
#include "signaling/signaling_device_key.h"
#include "support/signaling_pki.h"

namespace zvr {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A missing or unreadable file yields an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the bytes exactly, with no newline added, and truncates any existing file, so tests can
// plant precise contents (damaged ones too) before the code under test runs.
void write_plain(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// lstat judges a link by its own mode, not its target's. Masking with 07777 drops the file-type
// bits, so a private file compares as exactly 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A key is exactly 64 lowercase hex characters, so uppercase or a trailing newline fails and
// callers must pass the value without its newline.
bool is_key(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DeviceKey, WithoutAStoreTheKeyFileIsMadeOncePrivatelyAndKept) {
  test::TempDir dir;
  // Neither folder level exists yet, so the call must create both itself; the mode check below
  // covers only the innermost.
  const fs::path folder = dir.path() / "state" / "zavro";
  // Programs starting at once agree on one key.
  std::vector<std::future<Result<std::string>>> starts;
  // Six threads call at once with no ordering among them, so creation must not let any caller
  // overwrite the file or read it half-written.
  for (int i = 0; i < 6; ++i)
    starts.push_back(std::async(std::launch::async, [&] { return load_or_create_device_key(folder); }));
  std::set<std::string> keys;
  for (auto& s : starts) {
    auto key = s.get();
    ASSERT_TRUE(key.ok()) << key.error().display();
    keys.insert(*key);
  }
  // A set of size one means all six results were identical.
  ASSERT_EQ(keys.size(), 1u);
  const std::string key = *keys.begin();
  EXPECT_TRUE(is_key(key));
  // The file holds the key plus one newline and nothing else.
  EXPECT_EQ(read_all(folder / kDeviceKeyFile), key + "\n");
  EXPECT_EQ(mode_of(folder / kDeviceKeyFile), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // Nothing left beside it (no temporary, no mark of a store that was never reached).
  size_t entries = 0;
  // Exactly one entry means neither a temporary file nor a store marker was left behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);

  // A later call reads the existing file instead of making a new key.
  auto again = load_or_create_device_key(folder);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, key);
}

TEST(DeviceKey, WhatCannotBeReadIsAnErrorNeverANewKey) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> make;
  };
  // A well-formed key of 64 'c' characters, so following the link would yield a valid key; the
  // test instead requires an error that never echoes it.
  const std::string other_key(64, 'c');
  // Each case plants one unreadable state; the hostile-size one writes 50 << 20 = 52,428,800
  // bytes.
  const Case cases[] = {
      {"a cut key", [](const fs::path& f) { write_plain(f / kDeviceKeyFile, "0123abc"); }},
      {"not hex", [](const fs::path& f) { write_plain(f / kDeviceKeyFile, std::string(64, 'Z') + "\n"); }},
      {"empty", [](const fs::path& f) { write_plain(f / kDeviceKeyFile, ""); }},
      {"hostile size", [](const fs::path& f) { write_plain(f / kDeviceKeyFile, std::string(50 << 20, 'a')); }},
      {"a link to another key",
       [&](const fs::path& f) {
         write_plain(f / "elsewhere", other_key + "\n");
         fs::create_symlink(f / "elsewhere", f / kDeviceKeyFile);
       }},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / kDeviceKeyFile); }},
      // The store kept the key before; it cannot be reached now: wait for it, make no other.
      {"a store that held the key", [](const fs::path& f) { write_plain(f / kDeviceKeyInStoreFile, "secret store\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path folder = dir.path() / "zavro";
    fs::create_directories(folder);
    c.make(folder);
    std::error_code ec;
    // is_regular_file follows links, hence the separate is_symlink test; '-' marks states whose
    // content is not compared (links, folders, no file at all).
    const auto before = fs::is_regular_file(folder / kDeviceKeyFile, ec) && !fs::is_symlink(folder / kDeviceKeyFile)
                            ? read_all(folder / kDeviceKeyFile)
                            : std::string("-");
    auto key = load_or_create_device_key(folder);
    ASSERT_FALSE(key.ok());
    // The error must name the device key, so a user can tell which file is at fault.
    EXPECT_NE(key.error().display().find("device key"), std::string::npos) << key.error().display();
    EXPECT_EQ(key.error().display().find(other_key), std::string::npos) << "the key appears in the error";
    if (before != "-") {
      // Regular files, including the empty and oversized ones, must stay byte-for-byte unchanged.
      EXPECT_EQ(read_all(folder / kDeviceKeyFile), before) << "the file was changed";
    } else if (!fs::is_symlink(folder / kDeviceKeyFile) && !fs::is_directory(folder / kDeviceKeyFile)) {
      EXPECT_FALSE(fs::exists(folder / kDeviceKeyFile)) << "a key file was made";
    }
  }
  // A folder that cannot be made: an error too.
  test::TempDir dir;
  // A regular file stands where a folder is needed, so creating the folder path beneath it fails.
  write_plain(dir.path() / "file", "x");
  auto key = load_or_create_device_key(dir.path() / "file" / "zavro");
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().display().find("device key"), std::string::npos) << key.error().display();
}

TEST(DeviceId, KeptBeforeUseTheFirstWinsAndARenewalReplacesIt) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "zavro";
  // The third argument is the renewal flag; with false and no file yet, the given nine-digit ID is
  // written and returned.
  auto first = keep_device_id(folder, "123456789", false);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, "123456789");
  EXPECT_EQ(read_all(folder / kDeviceIdFile), "123456789\n");
  EXPECT_EQ(mode_of(folder / kDeviceIdFile), 0600u);

  // Without renewal, an ID already on disk is returned in place of the offered one.
  auto second = keep_device_id(folder, "987654321", false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "123456789") << "the kept ID wins over the page's";

  // With renewal the new ID replaces the stored one, and the replaced file keeps mode 0600.
  auto renewed = keep_device_id(folder, "555666777", true);
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(*renewed, "555666777");
  EXPECT_EQ(read_all(folder / kDeviceIdFile), "555666777\n");
  EXPECT_EQ(mode_of(folder / kDeviceIdFile), 0600u);

  // Eight digits, a non-digit, empty and ten digits are each refused under both flags, and the
  // file check below shows none reached disk.
  for (const char* bad : {"12345678", "12345678x", "", "1234567890"}) {
    EXPECT_FALSE(keep_device_id(folder, bad, false).ok()) << bad;
    EXPECT_FALSE(keep_device_id(folder, bad, true).ok()) << bad;
  }
  EXPECT_EQ(read_all(folder / kDeviceIdFile), "555666777\n");

  // A damaged file is reported and left alone.
  write_plain(folder / kDeviceIdFile, "12x");
  // A file that holds no valid ID is an error even without renewal, rather than being overwritten
  // with the offered ID.
  auto damaged = keep_device_id(folder, "111111111", false);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(read_all(folder / kDeviceIdFile), "12x");
}

TEST(DeviceFiles, ALinkPlantedAtTheNameIsNeitherFollowedNorReplaced) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "zavro";
  fs::create_directories(folder);
  write_plain(dir.path() / "target", "precious");
  fs::create_symlink(dir.path() / "target", folder / "device-id");
  // The link points outside the folder at known bytes; an ok result holding false means the write
  // was declined without an error.
  auto written = write_device_file(folder / "device-id", "123456789\n");
  ASSERT_TRUE(written.ok());
  EXPECT_FALSE(*written);
  EXPECT_EQ(read_all(dir.path() / "target"), "precious");
  // Reading through the same name fails too, so the link is followed neither for writing nor for
  // reading.
  EXPECT_FALSE(read_device_file(folder / "device-id", 64).ok());
  EXPECT_FALSE(keep_device_id(folder, "123456789", false).ok());
  EXPECT_EQ(read_all(dir.path() / "target"), "precious");
}

TEST(DeviceFiles, TheStateFolderFollowsTheXdgRule) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string saved_state = state ? state : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  // An absolute XDG_STATE_HOME is used with zavro appended.
  setenv("XDG_STATE_HOME", "/s", 1);
  setenv("HOME", "/h", 1);
  EXPECT_EQ(device_state_folder().value(), fs::path("/s/zavro"));
  // A relative value is ignored and HOME's .local/state is used, the same as when the variable is
  // unset.
  setenv("XDG_STATE_HOME", "relative", 1);
  EXPECT_EQ(device_state_folder().value(), fs::path("/h/.local/state/zavro"));
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(device_state_folder().value(), fs::path("/h/.local/state/zavro"));
  // With neither variable usable there is no folder to return.
  unsetenv("HOME");
  EXPECT_FALSE(device_state_folder().ok());
  // Restores the environment so later tests in the process see the original values.
  setenv("HOME", saved_home.c_str(), 1);
  if (state) setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
}

}  // namespace
}  // namespace zvr
