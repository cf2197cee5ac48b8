// The host's receive state, names and saving, on a real temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "file_transfer/names.h"
#include "file_transfer/protocol.h"
#include "file_transfer/receive_state.h"
#include "file_transfer/saving.h"
#include "file_transfer_fakes.h"
#include "support/fs_no_replace.h"

namespace zvr::file_transfer {
namespace {

namespace fs = std::filesystem;
using ft_test::bytes;
using ft_test::pattern;
using ft_test::read_file;
using ft_test::sha256;
using ft_test::TempDir;
using ft_test::write_file;
using Json = nlohmann::json;

std::string start_text(const std::string& name, uint64_t size, const std::string& id = "t1",
                       std::optional<std::string> fingerprint = std::nullopt) {
  Json j{{"action", "start"}, {"id", id}, {"name", name}, {"size", size}, {"protocol", "offset-v1"}};
  if (fingerprint) j["fingerprint"] = *fingerprint;
  return j.dump();
}
std::string end_text(const std::string& id = "t1") { return Json{{"action", "end"}, {"id", id}}.dump(); }

std::vector<uint8_t> frame(uint64_t offset, std::string_view payload) {
  auto p = bytes(payload);
  return create_file_chunk_frame(offset, p);
}

class Receive : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path / "Zavro-transfers"; }
  std::vector<Json> replies() {
    std::vector<Json> out;
    for (auto& t : state.take_outgoing()) out.push_back(Json::parse(t));
    return out;
  }
  // Runs a whole transfer of `content` under `name` and gives the final name.
  std::string receive(const std::string& name, const std::string& content, const std::string& fp = "") {
    state.handle_message(start_text(name, content.size(), "x", fp.empty() ? std::optional<std::string>() : fp));
    for (size_t off = 0; off < content.size(); off += kMaxChunkPayload) {
      state.handle_binary(frame(off, std::string_view(content).substr(off, kMaxChunkPayload)));
    }
    state.handle_message(end_text("x"));
    auto done = state.take_completed();
    (void)state.take_outgoing();
    return done ? done->name : "";
  }

  TempDir dir;
  FileTransferState state{dir.path};
};

TEST(FileNames, SanitizeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../x/y.txt", "y.txt"},
      {"a:b*?.txt", "a_b__.txt"},
      {"a\tb.txt", "a_b.txt"},
      {"C:\\temp\\a.txt", "C__temp_a.txt"},
      {"x/..", "download.bin"},
      {"", "download.bin"},
      {"  ", "download.bin"},
      {"..", "download.bin"},
      {"/", "download.bin"},
      {"dir/.", "dir"},
      {"a\x7f" "b", "a_b"},
      {"a\xc2\x85" "b", "a_b"},             // U+0085
      {"bad\xff", "download.bin"},          // not UTF-8
      {"  spaced name.txt \xe3\x80\x80", "spaced name.txt"},
      {"\xe6\x96\x87\xe4\xbb\xb6.txt", "\xe6\x96\x87\xe4\xbb\xb6.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(FileNames, LongNamesAreCutAtCodePointsKeepingTheExtension) {
  std::string stem;
  for (int i = 0; i < 100; ++i) stem += "\xe6\x96\x87";  // 300 bytes of 3-byte characters
  std::string n = sanitize_file_name(stem + ".txt");
  EXPECT_LE(n.size(), kMaxNameBytes);
  EXPECT_TRUE(n.ends_with(".txt"));
  EXPECT_EQ((n.size() - 4) % 3, 0u);  // no half character
  // Long fingerprints that differ only at the end keep distinct keys that fit NAME_MAX.
  std::string a = partial_key(std::string(400, 'a') + "-1"), b = partial_key(std::string(400, 'a') + "-2");
  EXPECT_NE(a, b);
  EXPECT_LE(("." + a + ".part.len").size(), 255u);
}

TEST_F(Receive, FinalNamesNeverReplaceAnything) {
  fs::create_directories(folder());
  struct Case {
    std::vector<std::string> existing;
    std::string name, expected;
  } cases[] = {
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"archive"}, "archive", "archive (1)"},
      {{"a."}, "a.", "a (1)"},
      {{".env"}, ".env", ".env (1)"},
      {{"x.tar.gz"}, "x.tar.gz", "x.tar (1).gz"},
      {{}, "fresh.txt", "fresh.txt"},
  };
  for (const auto& c : cases) {
    for (const auto& e : c.existing) write_file(folder() / e, "user data");
    EXPECT_EQ(receive(c.name, "new"), c.expected) << c.name;
    EXPECT_EQ(read_file(folder() / c.expected), "new");
    for (const auto& e : c.existing) EXPECT_EQ(read_file(folder() / e), "user data") << e;
  }
  // A dangling link counts as taken and is not followed.
  fs::create_symlink(dir.path / "elsewhere", folder() / "link.txt");
  EXPECT_EQ(receive("link.txt", "z"), "link (1).txt");
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
}

TEST_F(Receive, AllNumberedNamesTakenGivesTheUuidForm) {
  fs::create_directories(folder());
  write_file(folder() / "f.txt", "");
  for (int i = 1; i <= 999; ++i) write_file(folder() / ("f (" + std::to_string(i) + ").txt"), "");
  std::string name = receive("f.txt", "data");
  ASSERT_EQ(name.size(), std::string("f.txt ()").size() + 36) << name;
  EXPECT_TRUE(name.starts_with("f.txt (") && name.ends_with(")"));
  EXPECT_EQ(read_file(folder() / name), "data");
}

TEST_F(Receive, TwoFinishesWithOneNameKeepBothFiles) {
  EXPECT_EQ(receive("same.bin", "first", "fp-a"), "same.bin");
  EXPECT_EQ(receive("same.bin", "second", "fp-b"), "same (1).bin");
  EXPECT_EQ(read_file(folder() / "same.bin"), "first");
  EXPECT_EQ(read_file(folder() / "same (1).bin"), "second");
}

TEST_F(Receive, HostileNamesStayInsideTheFolder) {
  std::string long_name(300, 'n');
  for (const std::string& n : {std::string("../../escape.txt"), std::string("/etc/passwd"), long_name + ".txt"}) {
    std::string got = receive(n, "x");
    ASSERT_FALSE(got.empty()) << n;
    EXPECT_TRUE(fs::exists(folder() / got));
    EXPECT_LE(got.size(), kMaxNameBytes);
  }
  EXPECT_FALSE(fs::exists(dir.path / "escape.txt"));
}

TEST(ReceiveFolder, ALinkTheUserMadeForTheFolderIsFollowed) {
  TempDir other, target;
  fs::create_symlink(target.path, other.path / "Zavro-transfers");
  FileTransferState s(other.path);
  s.handle_message(start_text("a.txt", 3));
  s.handle_binary(create_file_chunk_frame(0, bytes("abc")));
  s.handle_message(end_text());
  auto done = s.take_completed();
  ASSERT_TRUE(done);
  EXPECT_EQ(read_file(target.path / "a.txt"), "abc");
  // Names inside the linked folder still never follow links.
  fs::create_symlink(other.path / "outside.txt", target.path / "b.txt");
  s.handle_message(start_text("b.txt", 1, "t2"));
  s.handle_binary(create_file_chunk_frame(0, bytes("z")));
  s.handle_message(end_text("t2"));
  done = s.take_completed();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->name, "b (1).txt");
  EXPECT_FALSE(fs::exists(other.path / "outside.txt"));
  // The same for the page's save command.
  auto saved = save_received_bytes(other.path, "c.txt", bytes("c"));
  ASSERT_TRUE(saved.path) << saved.error;
  EXPECT_EQ(read_file(target.path / "c.txt"), "c");
}

#if defined(__x86_64__) || defined(__aarch64__)
// Exit codes of the child: 0 when the receive finished under a free name and replaced nothing.
constexpr int kNoFilter = 77;
int receive_without_no_replace_rename(bool refuse_links) {
  TempDir dir;
  const fs::path folder = dir.path / "Zavro-transfers";
  fs::create_directories(folder);
  write_file(folder / "a.txt", "user data");
  if (!test::refuse_no_replace_renames(refuse_links)) return kNoFilter;
  // The stand-in holds: the kernel refuses the atomic form.
  if (::renameat2(AT_FDCWD, (folder / "a.txt").c_str(), AT_FDCWD, (folder / "x").c_str(), RENAME_NOREPLACE) == 0 ||
      errno != EINVAL) {
    return 11;
  }
  FileTransferState s(dir.path);
  for (const std::string& content : {std::string("first"), std::string("second")}) {
    s.handle_message(start_text("a.txt", content.size(), "x"));
    s.handle_binary(create_file_chunk_frame(0, bytes(content)));
    s.handle_message(end_text("x"));
    if (!s.take_completed()) return 12;
  }
  if (read_file(folder / "a.txt") != "user data") return 13;
  if (read_file(folder / "a (1).txt") != "first" || read_file(folder / "a (2).txt") != "second") return 14;
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  if (entries != 3) return 15;  // no partial or sidecar left behind
  return 0;
}

TEST(ReceiveFinish, FileSystemsWithoutNoReplaceRenameStillNeverReplace) {
  for (bool refuse_links : {false, true}) {
    SCOPED_TRACE(refuse_links ? "no hard links either" : "hard links");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(receive_without_no_replace_rename(refuse_links));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "this kernel refuses seccomp filters: no stand-in file system";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the exit codes in receive_without_no_replace_rename";
  }
}
#endif

TEST_F(Receive, ProgressStepsAndOutOfOrderChunks) {
  state.handle_message(start_text("p.bin", 300000));
  EXPECT_EQ(replies(), (std::vector<Json>{{{"action", "resume"}, {"id", "t1"}, {"offset", 0}}}));
  const std::string data = pattern(300000);
  auto chunk = [&](uint64_t off) { state.write_chunk_at(off, bytes(std::string_view(data).substr(off, 100000))); };
  chunk(0);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (Json{{"action", "progress"}, {"id", "t1"}, {"name", "p.bin"}, {"received", 100000}, {"size", 300000}}));
  chunk(200000);
  EXPECT_TRUE(replies().empty());
  chunk(100000);
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["received"], 300000);
  // Nothing more happens at or beyond the size, nor for an empty chunk.
  state.write_chunk_at(300000, bytes("zz"));
  state.write_chunk_at(5, {});
  EXPECT_TRUE(replies().empty());
  state.handle_message(end_text());
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (Json{{"action", "complete"}, {"id", "t1"}, {"name", "p.bin"},
                        {"path", "Downloads/Zavro-transfers/p.bin"}, {"size", 300000}}));
  EXPECT_EQ(sha256(read_file(folder() / "p.bin")), sha256(data));
}

TEST_F(Receive, OverlappingPiecesAreAbsorbed) {
  const std::string data = pattern(1000);
  state.handle_message(start_text("o.bin", 1000));
  (void)replies();
  state.write_chunk_at(500, bytes(std::string_view(data).substr(500, 100)));  // pending [500,600)
  state.write_chunk_at(500, bytes(std::string_view(data).substr(500, 300)));  // same start, longer
  state.write_chunk_at(0, bytes(std::string_view(data).substr(0, 100)));
  state.write_chunk_at(50, bytes(std::string_view(data).substr(50, 460)));    // crosses the count
  EXPECT_EQ(state.received_bytes(), 800u);
  state.handle_message(end_text());
  state.write_chunk_at(700, bytes(std::string_view(data).substr(700, 300)));
  EXPECT_EQ(state.received_bytes(), 0u);  // finished and reset
  EXPECT_EQ(read_file(folder() / "o.bin"), data);
}

TEST_F(Receive, EndBeforeTheLastChunkAndZeroByteFiles) {
  state.handle_message(start_text("early.bin", 6));
  state.handle_binary(frame(3, "def"));
  state.handle_message(end_text());
  EXPECT_FALSE(state.take_completed());
  (void)replies();
  state.handle_binary(frame(0, "abc"));
  auto r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["action"], "complete");
  EXPECT_EQ(read_file(folder() / "early.bin"), "abcdef");

  state.handle_message(start_text("empty.bin", 0, "z"));
  state.handle_message(end_text("z"));
  r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["offset"], 0);
  EXPECT_EQ(r[1]["size"], 0);
  EXPECT_EQ(read_file(folder() / "empty.bin"), "");
}

TEST_F(Receive, HeaderlessDataGoesToTheCount) {
  struct Case {
    std::vector<uint8_t> message;
    std::string expected_file_prefix;
  };
  std::vector<uint8_t> too_long = frame(0, "abcd");
  too_long[15] = 9;  // length beyond what follows
  std::vector<uint8_t> extra = frame(0, "abcd");
  extra.push_back('!');
  const Case cases[] = {
      {bytes("short"), "short"},
      {bytes("NOPE0000000000000000"), "NOPE0000000000000000"},
      {too_long, std::string(too_long.begin(), too_long.end())},
      {extra, "abcd"},
  };
  for (const auto& c : cases) {
    state.handle_message(start_text("h.bin", c.expected_file_prefix.size(), "h"));
    state.handle_binary(c.message);
    state.handle_message(end_text("h"));
    auto done = state.take_completed();
    ASSERT_TRUE(done);
    EXPECT_EQ(read_file(done->path), c.expected_file_prefix);
    (void)replies();
  }
}

TEST_F(Receive, UnreadableControlMessagesChangeNothing) {
  state.handle_message(start_text("keep.bin", 10));
  (void)replies();
  const std::string cases[] = {
      R"({"action":"start","id":"a","id":"b","name":"n","size":1})",
      R"({"action":"start","id":"a","name":"n","size":5.0})",
      R"({"action":"start","id":"a","size":1})",
      R"({"action":"start","id":"a","name":"n","size":-1})",
      R"({"action":"cancel","id":7})",
      R"({"action":"progress","id":"t1","received":1,"size":10})",
      R"({"action":"bogus"})",
      R"(not json)",
      std::string(70000, '['),
  };
  for (const auto& c : cases) {
    state.handle_message(c);
    EXPECT_TRUE(state.take_outgoing().empty()) << c;
    EXPECT_EQ(state.id(), "t1") << c;
    EXPECT_TRUE(state.receiving()) << c;
  }
  // Another id's end and cancel are ignored; a cancel without id applies.
  state.handle_message(R"({"action":"cancel","id":"other"})");
  EXPECT_TRUE(state.receiving());
  state.handle_message(R"({"action":"cancel"})");
  EXPECT_FALSE(state.receiving());
}

TEST_F(Receive, ResumeKeepsOnlyTheGapFreePrefix) {
  // Chunks 0 and 2 of 3 arrive, then the channel goes (state destroyed); a new start of the
  // same file resumes at chunk 1 and the saved file is exact.
  const size_t c = kMaxChunkPayload;
  const std::string data = pattern(3 * c);
  auto piece = [&](int k) { return frame(k * c, std::string_view(data).substr(k * c, c)); };
  {
    FileTransferState s(dir.path);
    s.handle_message(start_text("r.bin", data.size(), "a", "r.bin-1-2"));
    s.handle_binary(piece(0));
    s.handle_binary(piece(2));
  }
  state.handle_message(start_text("r.bin", data.size(), "b", "r.bin-1-2"));
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["offset"], c);
  state.handle_binary(piece(1));
  state.handle_binary(piece(2));
  state.handle_message(end_text("b"));
  EXPECT_EQ(sha256(read_file(folder() / "r.bin")), sha256(data));

  // Replacing a transfer by another start cuts it the same way.
  state.handle_message(start_text("q.bin", data.size(), "q1", "q"));
  state.handle_binary(piece(0));
  state.handle_binary(piece(2));
  state.handle_message(start_text("other.bin", 5, "o", "o"));
  state.handle_message(start_text("q.bin", data.size(), "q2", "q"));
  r = replies();
  EXPECT_EQ(r.back()["offset"], c);
}

TEST_F(Receive, PartialsWithoutTheirCountOrTooLongStartAtZero) {
  fs::create_directories(folder());
  struct Case {
    std::string partial;
    std::optional<std::string> count;
    uint64_t size, offset;
  } cases[] = {
      {"0123456789", "00000000000000000010\n", 8, 0},   // longer than announced: dropped
      {"01234567", "00000000000000000008\n", 8, 8},     // complete: resumes at the size
      {"0123", "00000000000000000002\n", 8, 2},         // count below the length wins
      {"0123", std::nullopt, 8, 0},                     // no count: nothing can be trusted
      {"0123", "garbage", 8, 0},
  };
  for (const auto& k : cases) {
    write_file(folder() / ".fp.part", k.partial);
    if (k.count) write_file(folder() / ".fp.part.len", *k.count);
    else fs::remove(folder() / ".fp.part.len");
    state.handle_message(start_text("f.bin", k.size, "t1", "fp"));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["offset"], k.offset) << k.partial;
    EXPECT_EQ(fs::file_size(folder() / ".fp.part"), k.offset);
    state.handle_message(R"({"action":"cancel"})");
  }
  // A complete partial finishes at the next "end".
  write_file(folder() / ".fp.part", "01234567");
  write_file(folder() / ".fp.part.len", "8");
  state.handle_message(start_text("whole.bin", 8, "t1", "fp"));
  state.handle_message(end_text());
  EXPECT_EQ(read_file(folder() / "whole.bin"), "01234567");
}

TEST_F(Receive, CancelDeletesOnlyThePartial) {
  fs::create_directories(folder());
  write_file(folder() / "mine.txt", "user's own file");
  state.handle_message(start_text("mine.txt", 10, "t1", "fp"));
  state.handle_binary(frame(0, "abc"));
  state.handle_message(R"({"action":"cancel","id":"t1"})");
  EXPECT_EQ(read_file(folder() / "mine.txt"), "user's own file");
  EXPECT_FALSE(fs::exists(folder() / ".fp.part"));
  EXPECT_FALSE(fs::exists(folder() / ".fp.part.len"));
  state.handle_message(start_text("mine.txt", 10, "t2", "fp"));
  EXPECT_EQ(replies().back()["offset"], 0);
}

TEST_F(Receive, StartWithoutIdAnswersNullAndFailuresCancel) {
  state.handle_message(R"({"action":"start","name":"n.bin","size":1})");
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0]["id"].is_null());
  // No folder can be made: the start is answered with cancel and the state is idle.
  TempDir d;
  write_file(d.path / "Zavro-transfers", "a file in the way");
  FileTransferState s(d.path);
  testing::internal::CaptureStderr();
  s.handle_message(start_text("n.bin", 1, "k"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[file-transfer] Failed to start receiving n.bin: "),
            std::string::npos);
  auto out = s.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Json::parse(out[0]), (Json{{"action", "cancel"}, {"id", "k"}}));
  EXPECT_FALSE(s.receiving());
}

TEST_F(Receive, HostileRangesStayBounded) {
  state.handle_message(start_text("sparse.bin", 1ull << 40));
  for (uint64_t i = 1; i <= kMaxPendingRanges + 100; ++i) state.write_chunk_at(i * 2, bytes("x"));
  EXPECT_EQ(state.pending_ranges(), kMaxPendingRanges);
}

TEST(Saving, NamesAndEmptyFiles) {
  TempDir d;
  auto save = [&](const std::string& n, const std::string& content) {
    auto r = save_received_bytes(d.path, n, bytes(content));
    EXPECT_TRUE(r.path) << r.error;
    return r.path ? r.path->filename().string() : "";
  };
  EXPECT_EQ(save("report.pdf", "1"), "report.pdf");
  EXPECT_EQ(save("report.pdf", "2"), "report (1).pdf");
  EXPECT_EQ(save("Makefile", "3"), "Makefile");
  EXPECT_EQ(save("Makefile", "4"), "Makefile (1)");
  EXPECT_EQ(save("../../x\x01y", ""), "x_y");
  EXPECT_EQ(read_file(d.path / "Zavro-transfers" / "report.pdf"), "1");
  EXPECT_EQ(fs::file_size(d.path / "Zavro-transfers" / "x_y"), 0u);
  EXPECT_FALSE(save_received_bytes(std::nullopt, "a", {}).path);
}

TEST(Picking, OnlyRegularFilesWithUtf8Names) {
  TempDir d;
  write_file(d.path / "a.txt", "aa");
  write_file(d.path / "b.bin", "bbb");
  write_file(d.path / "bad\xff.txt", "c");
  fs::create_directories(d.path / "folder");
  struct timespec times[2] = {{1, 500000000}, {1, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d.path / "a.txt").c_str(), times, 0), 0);
  auto j = describe_picked_files({(d.path / "a.txt").string(), (d.path / "folder").string(),
                                  (d.path / "bad\xff.txt").string(), (d.path / "b.bin").string(),
                                  (d.path / "missing").string()});
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].dump(), R"({"name":"a.txt","path":")" + (d.path / "a.txt").string() +
                             R"(","size":2,"lastModified":1500})");
  EXPECT_EQ(j[1]["name"], "b.bin");
}

}  // namespace
}  // namespace zvr::file_transfer
