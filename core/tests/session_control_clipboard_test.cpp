#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "os/clipboard.h"
#include "session/clipboard_channel.h"
#include "support/session_fake_clipboard.h"
#include "support/session_fake_data_channel.h"

namespace zvr {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testing::FakeClipboard;
using testing::FakeDataChannel;

std::string push(const std::string& text) { return R"({"text":")" + text + R"(","type":"clipboard_push"})"; }

class ClipboardChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    os::set_clipboard(clipboard);
    install_clipboard_channel_handlers(channel, running, io.get_executor(), std::chrono::milliseconds(1));
  }
  void TearDown() override { os::set_clipboard(nullptr); }

  // Runs the poll until it has read the clipboard `n` more times (each read is one pass).
  void passes(int n) {
    int target = clipboard->reads() + n;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clipboard->reads() < target && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(clipboard->reads(), target);
  }
  // Runs until the poll has ended; false if it is still running after a while.
  bool poll_ended() {
    io.run_for(std::chrono::seconds(2));
    return io.stopped();
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>("clipboard");
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(ClipboardChannel, PushesFromTheControllerReachTheHostClipboard) {
  struct Case {
    std::string message;
    bool binary;
    std::optional<std::string> clipboard;  // nullopt: untouched
    std::string log;
  };
  const Case cases[] = {
      {push("abc"), false, "abc", "[clipboard] 已同步剪貼簿內容 (3 字元)\n"},
      {push(""), false, "", "[clipboard] 已同步剪貼簿內容 (0 字元)\n"},
      {push("h\xC3\xA9llo"), false, "h\xC3\xA9llo", "[clipboard] 已同步剪貼簿內容 (5 字元)\n"},
      {push("bin"), true, "bin", "[clipboard] 已同步剪貼簿內容 (3 字元)\n"},
      {R"({"type":"clipboard_push","text":42})", false, std::nullopt, ""},
      {R"({"type":"clipboard_push","text":null})", false, std::nullopt, ""},
      {R"({"type":"clipboard_push"})", false, std::nullopt, ""},
      {R"({"type":"clipboard_pull","text":"x"})", false, std::nullopt, ""},
      {R"({"text":"x"})", false, std::nullopt, ""},
      {"{not json", false, std::nullopt, ""},
      {"{\"type\":\"clipboard_push\",\"text\":\"\xFF\"}", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    clipboard->set_text("before");
    CaptureStderr();
    if (c.binary) channel->deliver_binary(c.message);
    else channel->deliver_text(c.message);
    EXPECT_EQ(GetCapturedStderr(), c.log) << c.message;
    EXPECT_EQ(clipboard->text(), c.clipboard.value_or("before")) << c.message;
  }
  EXPECT_TRUE(channel->sent_texts().empty());
}

TEST_F(ClipboardChannel, PushWithoutAReachableClipboardIsDroppedSilently) {
  os::set_clipboard(nullptr);
  CaptureStderr();
  channel->deliver_text(push("abc"));
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(ClipboardChannel, RequestsAreAnsweredWithTheHostText) {
  channel->open();  // starts the poll, which the test does not run here
  clipboard->set_text("xyz");
  channel->deliver_text(R"({"type":"clipboard_request"})");
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{push("xyz")});

  channel->clear_sent();
  clipboard->set_text(std::nullopt);  // an image only
  CaptureStderr();
  channel->deliver_text(R"({"type":"clipboard_request"})");
  clipboard->set_unreachable(true);
  channel->deliver_text(R"({"type":"clipboard_request"})");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(channel->sent_texts().empty());

  clipboard->set_unreachable(false);
  clipboard->set_text("q\"uote");
  channel->set_fail_sends("Transport channel closed");
  CaptureStderr();
  channel->deliver_text(R"({"type":"clipboard_request"})");
  EXPECT_EQ(GetCapturedStderr(), "[clipboard] 回傳 host 剪貼簿至 client 失敗: Transport channel closed\n");
  channel->set_fail_sends(std::nullopt);
  channel->deliver_text(R"({"type":"clipboard_request"})");
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{R"({"text":"q\"uote","type":"clipboard_push"})"});
}

TEST_F(ClipboardChannel, PollPushesNewHostTextOnceAndNeverEchoes) {
  channel->open();
  passes(1);  // the first pass runs at once: an empty clipboard sends nothing
  EXPECT_TRUE(channel->sent_texts().empty());

  channel->deliver_text(push("abc"));
  EXPECT_EQ(clipboard->text(), "abc");
  passes(2);
  EXPECT_TRUE(channel->sent_texts().empty());

  clipboard->set_text("xyz");
  passes(1);
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{push("xyz")});
  clipboard->set_text("xyz");  // copied again
  passes(2);
  EXPECT_EQ(channel->sent_texts().size(), 1u);

  clipboard->set_text("");  // an empty text is not pushed
  passes(1);
  EXPECT_EQ(channel->sent_texts().size(), 1u);

  // A request answer counts as crossed as well.
  clipboard->set_text("req");
  channel->deliver_text(R"({"type":"clipboard_request"})");
  passes(1);
  EXPECT_EQ(channel->sent_texts(), (std::vector<std::string>{push("xyz"), push("req")}));
}

TEST_F(ClipboardChannel, FirstPassPushesTheCurrentText) {
  clipboard->set_text("already there");
  channel->open();
  passes(1);
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{push("already there")});
}

TEST(ClipboardChannelOpenAtInstall, PollStartsOnceForAChannelThatIsAlreadyOpen) {
  boost::asio::io_context io;
  auto clipboard = std::make_shared<FakeClipboard>();
  os::set_clipboard(clipboard);
  clipboard->set_text("present");
  auto channel = std::make_shared<FakeDataChannel>("clipboard", RTCDataChannel::State::Open);
  auto running = std::make_shared<std::atomic<bool>>(true);
  install_clipboard_channel_handlers(channel, running, io.get_executor(), std::chrono::hours(1));
  channel->open();  // a late open event starts no second poll
  io.poll();
  EXPECT_EQ(clipboard->reads(), 1);
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{push("present")});
  os::set_clipboard(nullptr);
}

TEST_F(ClipboardChannel, OversizedTextIsSkippedWithOneLogLineAndSyncGoesOn) {
  std::string big(kMaxDataChannelMessage, 'x');
  clipboard->set_text(big);
  channel->open();
  CaptureStderr();
  passes(3);
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("[clipboard] "), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(channel->sent_texts().empty());

  CaptureStderr();
  channel->deliver_text(R"({"type":"clipboard_request"})");
  log = GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(channel->sent_texts().empty());

  clipboard->set_text("small");
  passes(1);
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{push("small")});

  // The largest text that fits is sent.
  std::string fits(kMaxDataChannelMessage - push("").size(), 'y');
  clipboard->set_text(fits);
  passes(1);
  ASSERT_EQ(channel->sent_texts().size(), 2u);
  EXPECT_EQ(channel->sent_texts()[1], push(fits));
}

TEST_F(ClipboardChannel, PollEndsWhenTheSessionEnds) {
  channel->open();
  passes(1);
  running->store(false);
  int reads = clipboard->reads();
  clipboard->set_text("late");
  EXPECT_TRUE(poll_ended());
  EXPECT_EQ(clipboard->reads(), reads);
  EXPECT_TRUE(channel->sent_texts().empty());
}

TEST_F(ClipboardChannel, PollEndsWhenTheChannelCloses) {
  channel->open();
  passes(1);
  channel->remote_close();
  clipboard->set_text("late");
  EXPECT_TRUE(poll_ended());
  EXPECT_TRUE(channel->sent_texts().empty());
}

TEST_F(ClipboardChannel, FailedPushEndsThePollButRequestsAreStillAnswered) {
  channel->open();
  passes(1);
  clipboard->set_text("abc");
  channel->set_fail_sends("queue full");
  CaptureStderr();
  passes(1);
  EXPECT_EQ(GetCapturedStderr(), "[clipboard] 推送 host 剪貼簿至 client 失敗: queue full\n");
  EXPECT_TRUE(poll_ended());

  channel->set_fail_sends(std::nullopt);
  clipboard->set_text("def");
  channel->deliver_text(R"({"type":"clipboard_request"})");
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{push("def")});
}

}  // namespace
}  // namespace zvr

namespace zvr {
namespace {

// A clipboard whose owner answers only when the test says so (a GUI thread that is busy). The
// session must use the asynchronous calls only: a synchronous one would hold a runtime worker.
class SlowClipboard : public os::Clipboard {
 public:
  Result<std::optional<std::string>> read_text() override {
    ++blocking_calls;
    return CoreError::system("blocking read");
  }
  Result<void> write_text(const std::string&) override {
    ++blocking_calls;
    return CoreError::system("blocking write");
  }
  void read_text_async(ReadDone done) override { reads.push_back(std::move(done)); }
  void write_text_async(std::string text, WriteDone done) override { writes.emplace_back(std::move(text), std::move(done)); }

  int blocking_calls = 0;
  std::vector<ReadDone> reads;
  std::vector<std::pair<std::string, WriteDone>> writes;
};

TEST(ClipboardChannelSlowOwner, NothingWaitsForTheOwnerAndLateAnswersStillCount) {
  boost::asio::io_context io;
  auto clipboard = std::make_shared<SlowClipboard>();
  os::set_clipboard(clipboard);
  auto channel = std::make_shared<FakeDataChannel>("clipboard");
  auto running = std::make_shared<std::atomic<bool>>(true);
  install_clipboard_channel_handlers(channel, running, io.get_executor(), std::chrono::milliseconds(1));

  channel->open();
  io.poll();  // the first poll pass asks and waits without holding the thread
  channel->deliver_text(R"({"type":"clipboard_request"})");
  channel->deliver_text(push("from controller"));
  bool other_work = false;
  boost::asio::post(io, [&] { other_work = true; });
  io.poll();
  EXPECT_TRUE(other_work);
  ASSERT_EQ(clipboard->reads.size(), 2u);  // the poll's pass and the request
  ASSERT_EQ(clipboard->writes.size(), 1u);
  EXPECT_EQ(clipboard->writes[0].first, "from controller");
  EXPECT_TRUE(channel->sent_texts().empty());

  // The owner answers late: the request is answered, the write is logged. Both reads were asked
  // before the push landed: the request gets the pushed text, not the older one the read saw.
  CaptureStderr();
  clipboard->writes[0].second(Result<void>{});
  EXPECT_EQ(GetCapturedStderr(), "[clipboard] 已同步剪貼簿內容 (15 字元)\n");
  clipboard->reads[1](std::optional<std::string>("host text"));
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{push("from controller")});
  // The poll's pass gets the older text too: not sent.
  clipboard->reads[0](std::optional<std::string>("host text"));
  io.poll();
  EXPECT_EQ(channel->sent_texts().size(), 1u);
  EXPECT_EQ(clipboard->blocking_calls, 0);

  running->store(false);
  for (int i = 0; i < 100 && !io.stopped(); ++i) {
    io.run_one_for(std::chrono::milliseconds(10));
    for (auto& r : clipboard->reads) {
      if (r) std::exchange(r, nullptr)(std::optional<std::string>());
    }
  }
  EXPECT_TRUE(io.stopped()) << "the poll did not end with the session";
  os::set_clipboard(nullptr);
}

// The echo race: the poll's read is under way (the owner is slow) when the controller pushes a
// text. What that read gives, and what reads give while the push's write is still pending, is
// older than the push and never goes back; the host's own later copy does.
TEST(ClipboardChannelSlowOwner, ReadsOlderThanTheLastPushAreNeverPushedBack) {
  boost::asio::io_context io;
  auto clipboard = std::make_shared<SlowClipboard>();
  os::set_clipboard(clipboard);
  auto channel = std::make_shared<FakeDataChannel>("clipboard");
  auto running = std::make_shared<std::atomic<bool>>(true);
  install_clipboard_channel_handlers(channel, running, io.get_executor(), std::chrono::milliseconds(1));
  auto answer_reads = [&](const std::string& text) {
    // Runs the poll until it asks again, answering every read asked so far with `text`.
    for (int i = 0; i < 200; ++i) {
      io.run_one_for(std::chrono::milliseconds(5));
      for (auto& r : clipboard->reads) {
        if (r) std::exchange(r, nullptr)(std::optional<std::string>(text));
      }
    }
  };

  channel->open();
  io.poll();
  ASSERT_EQ(clipboard->reads.size(), 1u);
  channel->deliver_text(push("pushed"));
  ASSERT_EQ(clipboard->writes.size(), 1u);
  answer_reads("before");  // the read under way, then no new read while the write is pending
  EXPECT_TRUE(channel->sent_texts().empty());
  EXPECT_EQ(clipboard->reads.size(), 1u) << "read while the push's write was pending";

  clipboard->writes[0].second(Result<void>{});
  answer_reads("pushed");  // the push has landed: the same text, nothing to send
  EXPECT_TRUE(channel->sent_texts().empty());
  EXPECT_GT(clipboard->reads.size(), 1u);
  answer_reads("host copy");
  EXPECT_EQ(channel->sent_texts(), std::vector<std::string>{push("host copy")});

  running->store(false);
  for (int i = 0; i < 100 && !io.stopped(); ++i) {
    io.run_one_for(std::chrono::milliseconds(10));
    for (auto& r : clipboard->reads) {
      if (r) std::exchange(r, nullptr)(std::optional<std::string>());
    }
  }
  EXPECT_TRUE(io.stopped());
  os::set_clipboard(nullptr);
}

}  // namespace
}  // namespace zvr
