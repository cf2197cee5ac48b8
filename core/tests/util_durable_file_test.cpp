// The one writer of the core's own state files and its bounded reader, on a real file system:
// whole or absent, private, never through a link, and errors that name the real cause.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "signaling/signaling_device_files.h"
#include "signaling/signaling_device_id.h"
#include "support/signaling_pki.h"
#include "util/durable_file.h"

namespace zvr::util {
namespace {

namespace fs = std::filesystem;

// This helper reads the whole file as binary. A missing file yields an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The count of entries in the folder shows whether a temporary file was left beside the written
// file.
size_t entries(const fs::path& dir) { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

TEST(DurableFile, WritesWholePrivateFilesAndNeverThroughALink) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "a" / "state";
  const fs::path file = folder / "f";
  // A umask of 0 makes the modes checked below come only from the writer, not from the process
  // mask. The mask is restored right after the write.
  const mode_t old_mask = ::umask(0);
  auto first = write_durable_file(file, "one", Existing::Keep);
  ::umask(old_mask);
  // Neither a nor state existed, so the writer created both folders, as 0700, and created the file
  // itself as 0600.
  ASSERT_EQ(std::get<Written>(first), Written::Done);
  EXPECT_EQ(read_all(file), "one");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

  // Keep never overwrites an existing file and reports NameTaken. Replace overwrites it.
  EXPECT_EQ(std::get<Written>(write_durable_file(file, "two", Existing::Keep)), Written::NameTaken);
  EXPECT_EQ(read_all(file), "one");
  EXPECT_EQ(std::get<Written>(write_durable_file(file, "two", Existing::Replace)), Written::Done);
  EXPECT_EQ(read_all(file), "two");

  // A link at the name: kept (and not followed) by Keep, replaced as a name by Replace.
  std::ofstream(dir.path() / "victim") << "precious";
  // g is a link to a file outside the folder. Keep treats the link itself as a taken name, while
  // Replace puts a regular file in place of the link.
  fs::create_symlink(dir.path() / "victim", folder / "g");
  EXPECT_EQ(std::get<Written>(write_durable_file(folder / "g", "x", Existing::Keep)), Written::NameTaken);
  EXPECT_EQ(std::get<Written>(write_durable_file(folder / "g", "x", Existing::Replace)), Written::Done);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "g")));
  // The link's target is never written through, so victim keeps its text.
  EXPECT_EQ(read_all(dir.path() / "victim"), "precious");
  // The folder holds exactly f and g, so no temporary remains from the writes.
  EXPECT_EQ(entries(folder), 2u) << "a temporary was left behind";
}

TEST(DurableFile, AFolderThatCannotBeMadeIsNamedWithItsRealCause) {
  test::TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  struct Case {
    const char* name;
    fs::path file;
    fs::path named;
  };
  // In both cases, a path component is the regular file plain. The error must report "Not a
  // directory" and name plain, rather than report the folder as missing.
  const Case cases[] = {
      {"the folder's parent under a file", dir.path() / "plain" / "sub" / "zavro" / "f", dir.path() / "plain"},
      {"the folder under a file", dir.path() / "plain" / "zavro" / "f", dir.path() / "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_durable_file(c.file, "x", Existing::Keep);
    ASSERT_TRUE(std::holds_alternative<FileFailure>(r));
    const std::string message = std::get<FileFailure>(r).message();
    EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
    EXPECT_EQ(message.find("No such file"), std::string::npos) << message;
    EXPECT_NE(message.find(c.named.string()), std::string::npos) << message;
  }
  // The same through the device ID, whose error reaches the page.
  auto kept = keep_device_id(dir.path() / "plain" / "state" / "zavro", "123456789", false);
  ASSERT_FALSE(kept.ok());
  EXPECT_NE(kept.error().display().find("Not a directory"), std::string::npos) << kept.error().display();
}

TEST(DurableFile, TheReaderKeepsToItsBoundAndReadsOnlyPlainFiles) {
  test::TempDir dir;
  const fs::path p = dir.path();
  std::ofstream(p / "small") << "0123456789";
  std::ofstream(p / "large") << std::string(100000, 'z');
  fs::create_symlink(p / "small", p / "link");
  ASSERT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);
  fs::create_directory(p / "folder");

  auto text = [](const std::variant<std::optional<BoundedText>, FileFailure>& r) {
    return std::get<std::optional<BoundedText>>(r);
  };
  // A missing file is reported as an empty optional, not as a FileFailure.
  EXPECT_FALSE(text(read_bounded_file(p / "missing", 64)));
  // The 10-byte file with a bound of 10 is read whole, so a size equal to the bound still counts
  // as whole.
  auto small = text(read_bounded_file(p / "small", 10));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->bytes, "0123456789");
  EXPECT_TRUE(small->whole);
  // Only the first 4096 bytes of the 100000-byte file are returned, and whole is false; this is
  // not an error.
  auto large = text(read_bounded_file(p / "large", 4096));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->bytes.size(), 4096u);
  EXPECT_FALSE(large->whole);

  struct Case {
    const char* name;
    fs::path file;
    const char* said;
  };
  // Each of these cases is a FileFailure rather than a read. The fifo is refused without waiting
  // for a writer, and the link is refused even though its target is a plain file.
  const Case refused[] = {
      {"a link", p / "link", "is a link"},
      {"a fifo (never waited on)", p / "fifo", "is not a regular file"},
      {"a folder", p / "folder", "is not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = read_bounded_file(c.file, 64);
    ASSERT_TRUE(std::holds_alternative<FileFailure>(r));
    EXPECT_NE(std::get<FileFailure>(r).message().find(c.said), std::string::npos) << std::get<FileFailure>(r).message();
  }
  // The device files keep their rule: larger than the bound is an error.
  EXPECT_FALSE(read_device_file(p / "large", 4096).ok());
}

}  // namespace
}  // namespace zvr::util
