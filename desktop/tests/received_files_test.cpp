// The window's received-file writer on a real temporary folder and over loopback: the receive
// folder as the file channels take it, moves where the file system has no atomic no-replace
// rename, every byte written exactly once, files released with their page, only unheld unfinished
// leftovers removed, connections that show no key never keeping the page's pieces out, and
// another user's connections refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "engine.h"
#include "received_file_server.h"
#include "received_files.h"
#include "runtime.h"
#include "support.h"
#include "support/fs_no_replace.h"

namespace zvr::desktop {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zvr-rf-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Receives `content` as `name` into `base` in one piece; the saved path or the error.
FinishedFile receive(const fs::path& base, const std::string& name, const std::string& content) {
  OpenedFile f = open_received_in(base, name, content.size());
  if (!f.file) return {std::nullopt, f.error};
  if (auto e = f.file->write_at(0, as_bytes(content)); !e.empty()) return {std::nullopt, e};
  return finish_received(*f.file);
}

TEST(ReceivedFiles, ALinkTheUserMadeForTheFolderIsTakenAsTheChannelsTakeIt) {
  TempDir base, target;
  fs::create_symlink(target.path, base.path / "Zavro-transfers");
  auto done = receive(base.path, "a.txt", "abc");
  ASSERT_TRUE(done.path) << done.error;
  EXPECT_EQ(read_file(target.path / "a.txt"), "abc");
  // Names inside the linked folder still never follow links.
  fs::create_symlink(base.path / "outside.txt", target.path / "b.txt");
  done = receive(base.path, "b.txt", "z");
  ASSERT_TRUE(done.path) << done.error;
  EXPECT_EQ(done.path->filename(), "b (1).txt");
  EXPECT_FALSE(fs::exists(base.path / "outside.txt"));
}

TEST(ReceivedFiles, EveryByteOfTheDeclaredSizeIsWrittenExactlyOnce) {
  const std::string data(100, 'd');
  auto piece = [&](uint64_t from, uint64_t to) { return std::span<const uint8_t>(as_bytes(data)).subspan(from, to - from); };
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    std::vector<bool> taken;
    bool complete;
  } cases[] = {
      // 50 + 50 bytes that cover only 65: the second is refused, and finish refuses the file.
      {"overlapping pieces", {{0, 50}, {15, 65}}, {true, false}, false},
      {"the same piece twice", {{0, 50}, {0, 50}, {50, 100}}, {true, false, true}, true},
      {"a piece over the start of a later one", {{50, 100}, {0, 51}, {0, 50}}, {true, false, true}, true},
      {"out of order, then the gap filled", {{60, 100}, {0, 30}, {30, 60}}, {true, true, true}, true},
      {"a gap left", {{0, 30}, {31, 100}}, {true, true}, false},
      {"beyond the declared size", {{0, 100}, {100, 100}}, {true, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    OpenedFile f = open_received_in(base.path, "f.bin", data.size());
    ASSERT_TRUE(f.file) << f.error;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(f.file->write_at(c.pieces[i].first, piece(c.pieces[i].first, c.pieces[i].second)).empty(), c.taken[i]) << i;
    }
    EXPECT_FALSE(f.file->write_at(90, as_bytes(std::string(11, 'x'))).empty());  // past the end
    auto done = finish_received(*f.file);
    EXPECT_EQ(done.path.has_value(), c.complete) << done.error;
    if (c.complete) {
      EXPECT_EQ(read_file(*done.path), data);
    } else {
      EXPECT_NE(done.error.find("incomplete file"), std::string::npos) << done.error;
      EXPECT_EQ(names_in(base.path / "Zavro-transfers"), std::vector<std::string>{}) << "nothing saved as complete";
    }
  }
}

// Runs `body` in a child process whose file systems answer renameat2(RENAME_NOREPLACE) with
// `rename_errno`; its exit code, or -1 where no such stand-in can be made.
int in_child_without_no_replace(bool refuse_links, int rename_errno, int (*body)(const fs::path&)) {
  TempDir base;
  pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) {
    if (!zvr::test::refuse_no_replace_renames(refuse_links, rename_errno)) ::_exit(77);
    ::_exit(body(base.path));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 77 ? -1 : WEXITSTATUS(status);
}

TEST(ReceivedFiles, FileSystemsWithoutNoReplaceRenameStillFinishAndNeverReplace) {
  for (bool refuse_links : {false, true}) {
    SCOPED_TRACE(refuse_links ? "no hard links either" : "hard links");
    int code = in_child_without_no_replace(refuse_links, EINVAL, [](const fs::path& base) {
      fs::create_directories(base / "Zavro-transfers");
      write_file(base / "Zavro-transfers" / "a.txt", "user data");
      for (const char* content : {"first", "second"}) {
        if (!receive(base, "a.txt", content).path) return 10;
      }
      if (read_file(base / "Zavro-transfers" / "a.txt") != "user data") return 11;
      if (read_file(base / "Zavro-transfers" / "a (1).txt") != "first") return 12;
      if (read_file(base / "Zavro-transfers" / "a (2).txt") != "second") return 13;
      if (names_in(base / "Zavro-transfers").size() != 3) return 14;  // no partial left
      return 0;
    });
    if (code == -1) GTEST_SKIP() << "this kernel refuses seccomp filters: no stand-in file system";
    EXPECT_EQ(code, 0);
  }
}

TEST(ReceivedFiles, AFinishThatCannotMoveTheFileKeepsItsBytesPastTheNextStart) {
  int code = in_child_without_no_replace(true, EACCES, [](const fs::path& base) {
    auto done = receive(base, "kept.bin", "every byte");
    if (done.path) return 10;
    auto names = names_in(base / "Zavro-transfers");
    if (names.size() != 1) return 11;
    if (read_file(base / "Zavro-transfers" / names[0]) != "every byte") return 12;
    if (done.error.find(names[0]) == std::string::npos) return 13;  // the error says where they are
    // The next start's clean-up keeps them: the file is complete.
    remove_leftover_partials(base);
    if (names_in(base / "Zavro-transfers") != names) return 14;
    if (read_file(base / "Zavro-transfers" / names[0]) != "every byte") return 15;
    return 0;
  });
  if (code == -1) GTEST_SKIP() << "this kernel refuses seccomp filters: no stand-in file system";
  EXPECT_EQ(code, 0);
}

TEST(ReceivedFiles, FilesGoWithThePageThatOpenedThem) {
  TempDir base;
  ReceivedFiles files;
  const uint64_t first_page = files.page_load();
  std::vector<std::shared_ptr<ReceivedFile>> opened;
  for (size_t i = 0; i < kMaxReceivedFiles; ++i) {
    OpenedFile f = open_received_in(base.path, "f" + std::to_string(i), 10);
    ASSERT_TRUE(f.file) << f.error;
    ASSERT_TRUE(files.add(f.file, first_page));
    opened.push_back(f.file);
  }
  OpenedFile extra = open_received_in(base.path, "extra", 10);
  ASSERT_TRUE(extra.file);
  EXPECT_FALSE(files.add(extra.file, first_page)) << "the limit holds";
  extra.file->close_and_remove();
  // The page reloads: its files are closed and removed, and the new page can receive again.
  files.page_gone();
  EXPECT_EQ(files.open_count(), 0u);
  EXPECT_EQ(names_in(base.path / "Zavro-transfers"), std::vector<std::string>{});
  EXPECT_FALSE(opened[0]->write_at(0, as_bytes("late")).empty()) << "the old page's writes land nowhere";
  OpenedFile late = open_received_in(base.path, "late", 4);
  ASSERT_TRUE(late.file);
  EXPECT_FALSE(files.add(late.file, first_page)) << "opened for the page that went";
  EXPECT_TRUE(files.add(late.file, files.page_load()));
}

TEST(ReceivedFiles, OnlyUnfinishedPartialFilesThatNoProgramHoldsAreRemovedAtStart) {
  TempDir base, outside;
  const fs::path folder = base.path / "Zavro-transfers";
  fs::create_directories(folder);
  // As a program that ended mid-receive leaves them: closed (so unheld), short of their size.
  std::vector<std::string> crashed;
  for (const std::string& bytes : {std::string(), std::string("ab")}) {
    OpenedFile f = open_received_in(base.path, "x", 4);
    ASSERT_TRUE(f.file) << f.error;
    ASSERT_TRUE(f.file->write_at(0, as_bytes(bytes)).empty());
    crashed.push_back(f.file->partial);
    ::close(std::exchange(f.file->fd, -1));
  }
  const std::string id(32, 'a');
  // Complete, as a finish whose move failed leaves it.
  write_file(folder / (".zvr-window-" + id + "-4.part"), "done");
  // A file channel's partial that happens to have the same shape: its count lies beside it.
  write_file(folder / (".zvr-window-" + id + "-9.part"), "chan");
  write_file(folder / (".zvr-window-" + id + "-9.part.len"), "00000000000000000004\n");
  write_file(outside.path / "target", "keep");
  fs::create_symlink(outside.path / "target", folder / (".zvr-window-" + id + "-99.part"));
  fs::create_directory(folder / (".zvr-window-" + std::string(32, 'b') + "-99.part"));
  write_file(folder / ".zvr-window-short-99.part", "not the writer's name");
  write_file(folder / ".report.pdf-10.part", "a channel's partial");
  write_file(folder / "report.pdf", "a file");
  auto before = names_in(folder);
  remove_leftover_partials(base.path);
  std::erase_if(before, [&](const std::string& n) { return std::find(crashed.begin(), crashed.end(), n) != crashed.end(); });
  EXPECT_EQ(names_in(folder), before);
  EXPECT_EQ(read_file(folder / (".zvr-window-" + id + "-4.part")), "done");
  EXPECT_EQ(read_file(outside.path / "target"), "keep");
  remove_leftover_partials(outside.path);  // no receive folder: nothing happens
}

TEST(ReceivedFiles, AStartLeavesTheReceiveOfARunningProgramAlone) {
  TempDir base;
  const std::string data = "first half|second half";
  OpenedFile f = open_received_in(base.path, "live.bin", data.size());
  ASSERT_TRUE(f.file) << f.error;
  ASSERT_TRUE(f.file->write_at(0, as_bytes(data.substr(0, 11))).empty());
  // A second program starts meanwhile (another process: its own clean-up, its own locks).
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    remove_leftover_partials(base.path);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(base.path / "Zavro-transfers" / f.file->partial));
  ASSERT_TRUE(f.file->write_at(11, as_bytes(data.substr(11))).empty());
  auto done = finish_received(*f.file);
  ASSERT_TRUE(done.path) << done.error;
  EXPECT_EQ(read_file(*done.path), data);
}

// One request to the writer; the status, or 0 when the connection failed.
unsigned post(const std::string& port, const std::string& target, const std::string& body) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(30));
  boost::asio::ip::tcp::resolver resolver(io);
  stream.connect(resolver.resolve("127.0.0.1", port, ec), ec);
  if (ec) return 0;
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::origin, std::string(kAppScheme) + "://" + kAppHost);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return 0;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  return ec ? 0 : res.result_int();
}

// The writer listens once per process, on the engine of its first use: one for these tests.
class ReceivedFileServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = new Runtime{2, 1};
    engine_ = new std::shared_ptr<CoreEngine>(CoreEngine::create(runtime_->executor(), runtime_->blocking_executor()));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete runtime_;
  }
  static std::string port() {
    auto endpoint = received_file_endpoint(*engine_);
    return endpoint ? endpoint->substr(endpoint->rfind(':') + 1) : std::string("0");
  }
  static Runtime* runtime_;
  static std::shared_ptr<CoreEngine>* engine_;
};
Runtime* ReceivedFileServer::runtime_ = nullptr;
std::shared_ptr<CoreEngine>* ReceivedFileServer::engine_ = nullptr;

TEST_F(ReceivedFileServer, ConnectionsThatShowNoKeyNeverKeepThePageOut) {
  TempDir base;
  const std::string port = ReceivedFileServer::port();
  const std::string data(78 * 1000, 'p');
  OpenedFile f = open_received_in(base.path, "page.bin", data.size());
  ASSERT_TRUE(f.file) << f.error;
  auto handle = received_files().add(f.file, received_files().page_load());
  ASSERT_TRUE(handle);
  const std::string url = "/received/" + std::to_string(*handle) + "/" + f.file->key;

  // Another local process holds many more connections than the writer serves, sending nothing,
  // and keeps opening new ones as the writer closes them.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> silent;
  auto connect_silent = [&] {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))}, ec);
    if (!ec) silent.push_back(std::move(s));
  };
  for (int i = 0; i < 4 * kMaxSilentConnections; ++i) connect_silent();
  for (size_t at = 0; at < data.size(); at += 1000) {
    for (int i = 0; i < 4; ++i) connect_silent();
    ASSERT_EQ(post(port, url + "?offset=" + std::to_string(at), data.substr(at, 1000)), 204u) << "piece at " << at;
  }
  auto done = finish_received(*received_files().take(*handle));
  ASSERT_TRUE(done.path) << done.error;
  EXPECT_EQ(read_file(*done.path), data);
  for (auto& s : silent) s.close();
}

// Connections to the writer that send nothing, as another local program holds them: `count` at
// once, each opened again as soon as the writer lets it go.
class SilentFlood {
 public:
  SilentFlood(unsigned short port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) fds_.push_back(connect_silent());
    thread_ = std::thread([this] { run(); });
  }
  ~SilentFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int reopened() const { return reopened_; }

 private:
  int connect_silent() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port_);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  void run() {
    std::vector<pollfd> watch;
    while (!stop_) {
      watch.clear();
      for (int fd : fds_) watch.push_back({fd, POLLIN, 0});
      ::poll(watch.data(), watch.size(), 20);
      for (size_t i = 0; i < fds_.size(); ++i) {
        // Readable means closed by the writer: these never get an answer.
        if (fds_[i] >= 0 && watch[i].revents == 0) continue;
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = connect_silent();
        ++reopened_;
      }
    }
  }
  unsigned short port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

TEST_F(ReceivedFileServer, AFloodOfSilentConnectionsNeverKeepsOutThePagesPieces) {
  TempDir base;
  const std::string port = ReceivedFileServer::port();
  constexpr int kPieces = 40;
  const std::string data(kPieces * 1000 + 1000, 'q');
  OpenedFile f = open_received_in(base.path, "flooded.bin", data.size());
  ASSERT_TRUE(f.file) << f.error;
  auto handle = received_files().add(f.file, received_files().page_load());
  ASSERT_TRUE(handle);
  const std::string url = "/received/" + std::to_string(*handle) + "/" + f.file->key;
  const std::string head = "POST " + url + "?offset=" + std::to_string(kPieces * 1000) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kAppScheme + "://" + kAppHost +
                           "\r\nContent-Length: 1000\r\n\r\n";

  SilentFlood flood(static_cast<unsigned short>(std::stoi(port)), 256);
  // One connection whose head is arriving while the flood turns over: half of it now.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket slow(io);
  slow.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
  boost::asio::write(slow, boost::asio::buffer(head.substr(0, head.size() / 2)));
  // The flood turns over meanwhile: silent connections are let go and come back.
  ASSERT_TRUE(test::wait_until([&] { return flood.reopened() >= 256 - kMaxSilentConnections; }, std::chrono::seconds(30)));
  boost::asio::write(slow, boost::asio::buffer(head.substr(head.size() / 2) + data.substr(kPieces * 1000)));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::system::error_code ec;
  boost::beast::http::read(slow, buffer, res, ec);
  EXPECT_FALSE(ec) << "the connection whose head was arriving was closed: " << ec.message();
  EXPECT_EQ(res.result_int(), 204u);
  // Each piece on a connection of its own, as a page whose connections the writer let go makes them.
  int in = 0;
  for (int i = 0; i < kPieces; ++i) {
    in += post(port, url + "?offset=" + std::to_string(i * 1000), data.substr(static_cast<size_t>(i) * 1000, 1000)) == 204;
  }
  std::cout << "pieces in under a flood of 256 silent connections: " << in << "/" << kPieces
            << "; the flood reopened " << flood.reopened() << " connections\n";
  EXPECT_EQ(in, kPieces);
  auto done = finish_received(*received_files().take(*handle));
  ASSERT_TRUE(done.path) << done.error;
  EXPECT_EQ(read_file(*done.path), data);
}

TEST_F(ReceivedFileServer, AnotherUsersConnectionIsClosedBeforeAnythingIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs the administrator";
  TempDir base;
  const unsigned short port = static_cast<unsigned short>(std::stoi(ReceivedFileServer::port()));
  OpenedFile f = open_received_in(base.path, "mine.bin", 4);
  ASSERT_TRUE(f.file) << f.error;
  auto handle = received_files().add(f.file, received_files().page_load());
  ASSERT_TRUE(handle);
  const std::string url = "/received/" + std::to_string(*handle) + "/" + f.file->key;
  // The page's own request, key and origin included: only who sends it differs.
  const std::string request = "POST " + url + "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kAppScheme +
                              "://" + kAppHost + "\r\nContent-Length: 4\r\n\r\nabcd";
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Another user (only system calls here: the parent has threads).
    if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) ::_exit(20);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(21);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char answer[64];
    // Closed without a word: an end of stream or a reset, never a response.
    const ssize_t n = ::read(fd, answer, sizeof answer);
    ::_exit(n > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the writer answered another user; 2x: the child could not connect";
  EXPECT_EQ(f.file->written_bytes, 0u);
  // This user's same request is taken.
  EXPECT_EQ(post(std::to_string(port), url + "?offset=0", "abcd"), 204u);
  auto done = finish_received(*received_files().take(*handle));
  ASSERT_TRUE(done.path) << done.error;
  EXPECT_EQ(read_file(*done.path), "abcd");
}

TEST_F(ReceivedFileServer, ABodyThatKeepsComingIsNotCutByTheFirstHeadsBound) {
  TempDir base;
  const unsigned short port = static_cast<unsigned short>(std::stoi(ReceivedFileServer::port()));
  const int seconds = static_cast<int>(kFirstHeadLimit.count()) + 2;
  OpenedFile f = open_received_in(base.path, "slow.bin", static_cast<uint64_t>(seconds));
  ASSERT_TRUE(f.file) << f.error;
  auto handle = received_files().add(f.file, received_files().page_load());
  ASSERT_TRUE(handle);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string head = "POST /received/" + std::to_string(*handle) + "/" + f.file->key +
                           "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kAppScheme + "://" + kAppHost +
                           "\r\nContent-Length: " + std::to_string(seconds) + "\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(head));
  // One byte a second, past the bound of a new connection's first head: a slow page, not a silent one.
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the pace of a slow sender, not a wait on the writer
    boost::asio::write(s, boost::asio::buffer(std::string(1, static_cast<char>('a' + i))));
  }
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> res;
  boost::beast::http::read(s, buffer, res);
  EXPECT_EQ(res.result_int(), 204u);
  auto done = finish_received(*received_files().take(*handle));
  ASSERT_TRUE(done.path) << done.error;
  EXPECT_EQ(read_file(*done.path), std::string("abcdefg").substr(0, static_cast<size_t>(seconds)));
}

}  // namespace
}  // namespace zvr::desktop
