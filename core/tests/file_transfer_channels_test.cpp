// The host's file channels and its sending, with scripted channels, a virtual clock and one
// io_context that runs the handlers' jobs and the sends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <future>

#include "engine.h"
#include "file_transfer/host_channels.h"
#include "file_transfer/protocol.h"
#include "file_transfer/receive_state.h"
#include "file_transfer/sender.h"
#include "file_transfer_fakes.h"

namespace zvr::file_transfer {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using ft_test::bytes;
using ft_test::Channel;
using ft_test::pattern;
using ft_test::read_file;
using ft_test::sha256;
using ft_test::write_file;
using Json = nlohmann::json;

// The page's description of each native transfer event (tests/fixtures/transfer_page_events.json,
// also read by the page's tests): the payload the core emits has exactly its keys and types.
void expect_page_shape(const std::string& event, const std::string& payload_text) {
  // The fixture is looked up under ZVR_SOURCE_DIR, or under the working directory when that
  // variable is unset.
  const char* dir = std::getenv("ZVR_SOURCE_DIR");
  std::ifstream f(std::string(dir ? dir : ".") + "/tests/fixtures/transfer_page_events.json");
  ASSERT_TRUE(f.good()) << "tests/fixtures/transfer_page_events.json not found (ZVR_SOURCE_DIR)";
  const Json fixture = Json::parse(f);
  const Json payload = Json::parse(payload_text);
  // Only the first entry for the event is compared; if none matches, the loop falls through to the
  // failure below.
  for (const auto& e : fixture["events"]) {
    if (e["event"] != event) continue;
    // Equal size plus every fixture key present means the payload has exactly the fixture's keys.
    // Only the string and number kinds are compared.
    ASSERT_EQ(payload.size(), e["payload"].size()) << event << ": " << payload_text;
    for (const auto& [key, value] : e["payload"].items()) {
      ASSERT_TRUE(payload.contains(key)) << event << " lacks " << key;
      EXPECT_EQ(payload[key].is_string(), value.is_string()) << event << "." << key;
      EXPECT_EQ(payload[key].is_number(), value.is_number()) << event << "." << key;
    }
    return;
  }
  ADD_FAILURE() << event << " is not described in the fixture";
}

// Each test gets a fresh temporary directory, io_context and engine. Both engine executors are
// this io_context, so no handler job or send runs until drain or run pumps it, which lets a test
// queue several messages and then process them together.
class FileChannels : public ::testing::Test {
 protected:
  // Page events go to this test's recorder, and the sink is cleared again in TearDown.
  void SetUp() override { set_page_event_sink(events); }
  void TearDown() override { set_page_event_sink(nullptr); }

  // The label picks the installer: the control label, the single-channel label, and any other
  // label as a data lane. Only the control and single channels get the download directory.
  std::shared_ptr<Channel> make(const std::string& label, RTCDataChannel::State s = RTCDataChannel::State::Open) {
    auto ch = std::make_shared<Channel>(label, s);
    if (label == kControlChannelLabel) install_file_control_channel(engine, ch, io.get_executor(), {dir.path});
    else if (label == kSingleChannelLabel) install_file_single_channel(engine, ch, io.get_executor(), {dir.path});
    else install_file_lane(engine, ch, io.get_executor());
    return ch;
  }
  // restart is needed because an io_context that ran out of work stays stopped; poll then runs
  // only the jobs that are ready, without blocking.
  void drain() {
    io.restart();
    io.poll();
  }
  // Runs a command body to its end on the io_context.
  CommandOutcome run(asio::awaitable<CommandOutcome> task) {
    // Spawns the body and runs one job at a time until its result lands, leaving other queued work
    // for later. An exception from the body is rethrown out of run_one into the test; if work runs
    // out first, the outcome is a failure.
    std::optional<CommandOutcome> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, CommandOutcome r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.restart();
    while (!out && io.run_one()) {
    }
    EXPECT_TRUE(out) << "command did not finish";
    return out.value_or(CommandOutcome::failure("did not finish"));
  }
  static std::vector<Json> parsed(const std::vector<std::string>& texts) {
    std::vector<Json> out;
    for (auto& t : texts) out.push_back(Json::parse(t));
    return out;
  }
  // A page that answers every "start" with `resume_at` and every "end" with "complete", on `ch`.
  void scripted_page(const std::shared_ptr<Channel>& ch, uint64_t resume_at, bool complete = true) {
    // The page holds its channel weakly: the channel owns this handler.
    ch->on_text = [this, weak = std::weak_ptr<Channel>(ch), resume_at, complete](const std::string& t) {
      // The channel may be gone when a text arrives late; then nothing is answered.
      auto ch = weak.lock();
      if (!ch) return;
      Json j = Json::parse(t);
      if (j["action"] == "start") {
        // Replies are posted, so each is handled as its own job after the send that caused it
        // returns, not inside it.
        asio::post(io, [ch, id = j["id"].get<std::string>(), resume_at] {
          ch->deliver_text(Json{{"action", "resume"}, {"id", id}, {"offset", resume_at}}.dump());
        });
      } else if (j["action"] == "end" && complete) {
        // With complete false an "end" stays unanswered, so the send is left waiting.
        asio::post(io, [ch, id = j["id"].get<std::string>()] {
          ch->deliver_text(Json{{"action", "complete"}, {"id", id}, {"path", "p"}, {"size", 0}}.dump());
        });
      }
    };
  }
  // The frame must parse; the optional is read without a check.
  static uint64_t offset_of(const std::vector<uint8_t>& f) { return parse_chunk_frame(f)->offset; }

  ft_test::TempDir dir;
  asio::io_context io;
  // Declared after io, so the engine is destroyed before the io_context whose executors it holds.
  std::shared_ptr<CoreEngine> engine = CoreEngine::create(io.get_executor(), io.get_executor());
  std::shared_ptr<ft_test::PageEvents> events = std::make_shared<ft_test::PageEvents>();
  // Waits in the send go through this clock; its on_sleep hook lets a test act on each wait.
  std::shared_ptr<ft_test::VirtualClock> clock = std::make_shared<ft_test::VirtualClock>();
};

std::vector<uint8_t> frame(uint64_t off, std::string_view s) { return create_file_chunk_frame(off, bytes(s)); }
// The fingerprint is the id plus "fp", which names the partial file, as in .s2fp.part below.
std::string start_text(const std::string& id, const std::string& name, uint64_t size) {
  return Json{{"action", "start"}, {"id", id}, {"name", name}, {"size", size}, {"fingerprint", id + "fp"}}.dump();
}

TEST_F(FileChannels, SplitModeReceivesOverLanesAndRepliesOnTheControlChannel) {
  auto lane_early = make("file-transfer-data-0");
  lane_early->deliver_binary(frame(0, "lost"));  // no state published yet: dropped
  drain();
  auto control = make("file-transfer-control");
  auto lane0 = make("file-transfer-data-0"), lane1 = make("file-transfer-data-1");
  control->deliver_text(start_text("s1", "split.bin", 8));
  control->deliver_binary(frame(0, "IGNORED!"));  // chunks on the control channel are not data
  // The second half arrives first and "end" comes before the first half, so nothing finishes until
  // offset 0 fills the gap.
  lane1->deliver_binary(frame(4, "5678"));
  control->deliver_text(R"({"action":"end","id":"s1"})");
  drain();
  EXPECT_TRUE(events->of("file-transfer-received").empty());
  lane0->deliver_binary(frame(0, "1234"));
  drain();
  auto replies = parsed(control->texts);
  // Exactly three replies: the resume, one progress at 8 of 8, and the completion, so the
  // out-of-order chunk at offset 4 brought no progress reply of its own.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["action"], "resume");
  EXPECT_EQ(replies[1], (Json{{"action", "progress"}, {"id", "s1"}, {"name", "split.bin"}, {"received", 8}, {"size", 8}}));
  // The page is told a path under Downloads, while the native event below carries the full path
  // under the test directory.
  EXPECT_EQ(replies[2]["path"], "Downloads/Zavro-transfers/split.bin");
  EXPECT_EQ(read_file(dir.path / "Zavro-transfers/split.bin"), "12345678");
  auto received = events->of("file-transfer-received");
  ASSERT_EQ(received.size(), 1u);
  expect_page_shape("file-transfer-received", received[0]);
  EXPECT_EQ(Json::parse(received[0]),
            (Json{{"name", "split.bin"}, {"path", (dir.path / "Zavro-transfers/split.bin").string()}, {"size", 8}}));

  // With the control channel gone, lane replies travel on the single channel; a JSON text on a
  // lane is data.
  auto single = make("file-transfer");
  // The lane text {"a":"b"} is 9 bytes, the announced size, so it is stored as data; with no "end"
  // it stays in .s2fp.part.
  control->deliver_text(start_text("s2", "json.txt", 9));
  drain();
  control->remote_close();
  // A remote close of the control channel empties the engine's slot.
  EXPECT_EQ(engine->file_control_channel.get(), nullptr);
  lane0->deliver_text(R"({"a":"b"})");
  drain();
  EXPECT_EQ(parsed(single->texts).back()["action"], "progress");
  EXPECT_EQ(read_file(dir.path / "Zavro-transfers/.s2fp.part"), R"({"a":"b"})");
  lane0->remote_close();
  // Only the closed lane leaves the list; the lane made before any state stays registered.
  EXPECT_EQ(engine->file_data_channels.get().size(), 2u);  // the early lane and lane1
}

// The control channel and each lane run on their own strands. A lane's replies leave while it
// still holds the shared state, so the control channel's replies cannot overtake them: a last
// chunk's "progress" that followed the "complete" of a concurrent "end" would show the page's
// finished send as running again.
TEST_F(FileChannels, LaneRepliesLeaveWhileTheSharedStateIsHeld) {
  auto control = make("file-transfer-control");
  auto lane0 = make("file-transfer-data-0"), lane1 = make("file-transfer-data-1");
  control->deliver_text(start_text("o1", "first.bin", 4));
  drain();
  auto state = engine->file_transfer_state.get();
  ASSERT_TRUE(state);
  // Asked from another thread: whoever sends holds the state.
  std::vector<std::string> sent_unheld;
  // This handler replaces any page script and only records. The probe runs on another thread and
  // is waited for, so a failed try_lock there means the state mutex is held while the text is
  // sent.
  control->on_text = [&](const std::string& t) {
    auto held = std::async(std::launch::async, [&] {
      if (!state->mutex().try_lock()) return true;
      state->mutex().unlock();
      return false;
    });
    const bool unheld = !held.get();
    if (unheld) sent_unheld.push_back(t);
  };
  lane0->deliver_binary(frame(0, "abcd"));  // "progress" from the lane
  drain();
  control->deliver_text(R"({"action":"end","id":"o1"})");  // "complete" from the control channel
  drain();
  control->deliver_text(start_text("o2", "second.bin", 8));
  // For o2 the second half and "end" come first, so the lane's first-half chunk must send both
  // progress and complete.
  lane1->deliver_binary(frame(4, "5678"));
  control->deliver_text(R"({"action":"end","id":"o2"})");
  drain();
  lane0->deliver_binary(frame(0, "1234"));  // "progress" and "complete" from the lane
  drain();
  EXPECT_EQ(sent_unheld, std::vector<std::string>{});
  std::vector<std::string> actions;
  for (const auto& j : parsed(control->texts)) actions.push_back(j["action"]);
  // Each transfer shows progress before complete, though they come from different strands.
  EXPECT_EQ(actions, (std::vector<std::string>{"resume", "progress", "complete", "resume", "progress", "complete"}));
}

TEST_F(FileChannels, SingleChannelTakesControlTextAndDataAndKeepsTheNewestSlot) {
  auto older = make("file-transfer");
  // The newer channel takes the slot as soon as it is installed, before it opens.
  auto newer = make("file-transfer", RTCDataChannel::State::Connecting);
  older->open();  // a late open of the older channel does not take the slot back
  EXPECT_EQ(engine->file_channel.get(), newer);
  newer->open();
  newer->deliver_text(start_text("u1", "one.bin", 3));
  newer->deliver_binary(frame(0, "abc"));
  // This "end" carries no id, yet the running receive is completed.
  newer->deliver_text(R"({"action":"end"})");
  drain();
  EXPECT_EQ(parsed(newer->texts).back()["action"], "complete");
  EXPECT_EQ(read_file(dir.path / "Zavro-transfers/one.bin"), "abc");
  testing::internal::CaptureStdout();
  // A close from the superseded channel is logged and ignored, leaving the newer one in the slot.
  older->remote_close();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[file-transfer] Ignored close from superseded file channel"),
            std::string::npos);
  EXPECT_EQ(engine->file_channel.get(), newer);
}

TEST_F(FileChannels, OnlyRegisteredSendsRecordReplies) {
  // Only ids in this set record replies; every "theirs" message below is ignored.
  engine->native_file_transfers.set({"mine"});
  const std::string cases[] = {
      R"({"action":"resume","id":"mine","offset":-5})",
      R"({"action":"resume","id":"theirs","offset":7})",
      R"({"action":"complete","id":"theirs"})",
      R"({"action":"complete","id":"mine"})",
      R"({"action":"cancel","id":"theirs"})",
  };
  for (const auto& c : cases) record_file_transfer_control_message(*engine, c);
  // The negative offset for mine is recorded as 0.
  EXPECT_EQ(engine->file_resume_offsets.get(), (std::map<std::string, uint64_t>{{"mine", 0}}));
  EXPECT_EQ(engine->completed_file_transfers.get(), (std::set<std::string>{"mine"}));
  EXPECT_TRUE(engine->cancelled_file_transfers.get().empty());
  // A fractional offset also leaves 0, not a truncated 2.
  record_file_transfer_control_message(*engine, R"({"action":"resume","id":"mine","offset":2.5})");
  EXPECT_EQ(engine->file_resume_offsets.get().at("mine"), 0u);
}

TEST_F(FileChannels, SendSpreadsChunksOverLanesFromTheResumeOffset) {
  auto control = make("file-transfer-control");
  std::vector<std::shared_ptr<Channel>> lanes{make("file-transfer-data-0"), make("file-transfer-data-1"),
                                              make("file-transfer-data-2")};
  // Ten full chunks plus 5 bytes: eleven chunks from offset 0.
  const std::string content = pattern(10 * kMaxChunkPayload + 5);
  write_file(dir.path / "big.bin", content);
  struct Case {
    uint64_t resume;
    std::vector<size_t> first_lanes;
  } cases[] = {{0, {0, 1, 2, 0}}, {100000, {1, 2, 0, 1}}};
  for (const auto& c : cases) {
    for (auto& l : lanes) l->frames.clear();
    // Each case installs a fresh page script that answers with this case's resume offset.
    scripted_page(control, c.resume);
    auto r = run(send_file_to_client(engine, (dir.path / "big.bin").string(), clock));
    EXPECT_TRUE(r.ok) << r.error;
    // Reassemble by offset across lanes and check which lane carried which chunk.
    std::map<uint64_t, std::pair<size_t, std::vector<uint8_t>>> by_offset;
    for (size_t i = 0; i < lanes.size(); ++i) {
      for (auto& f : lanes[i]->frames) by_offset[offset_of(f)] = {i, f};
    }
    std::vector<size_t> order;
    // The page holds the first resume bytes; every later chunk must start where rebuilt ends, so a
    // gap or overlap across lanes fails.
    std::string rebuilt = content.substr(0, c.resume);
    for (auto& [off, v] : by_offset) {
      order.push_back(v.first);
      auto fr = parse_chunk_frame(v.second);
      EXPECT_EQ(off, rebuilt.size());
      rebuilt.append(fr->payload.begin(), fr->payload.end());
    }
    EXPECT_EQ(std::vector<size_t>(order.begin(), order.begin() + 4), c.first_lanes);
    EXPECT_EQ(sha256(rebuilt), sha256(content));
    // Data goes only over lanes; the control channel carries no binary frame.
    EXPECT_TRUE(control->frames.empty());
  }
  // Each finished send removes its id from the registered set.
  EXPECT_TRUE(engine->native_file_transfers.get().empty());
  auto progress = events->of("file-transfer-send-progress");
  expect_page_shape("file-transfer-send-progress", progress.back());
  // The last progress counts the whole file, including the part skipped by the resume.
  EXPECT_EQ(Json::parse(progress.back())["transferred"], content.size());
}

TEST_F(FileChannels, SendEdgeCases) {
  auto single = make("file-transfer");
  write_file(dir.path / "empty", "");
  write_file(dir.path / "small", "hello");

  // Zero bytes: start, resume, end, complete; no chunk; one progress event at 0/0.
  scripted_page(single, 0);
  EXPECT_TRUE(run(send_file_to_client(engine, (dir.path / "empty").string(), clock)).ok);
  EXPECT_TRUE(single->frames.empty());
  auto progress = parsed(events->of("file-transfer-send-progress"));
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["transferred"], 0);
  EXPECT_EQ(progress[0]["total"], 0);
  EXPECT_EQ(progress[0]["name"], "empty");

  // A resume beyond the size is clamped: no chunk, "end" at once.
  single->texts.clear();
  scripted_page(single, 999);
  EXPECT_TRUE(run(send_file_to_client(engine, (dir.path / "small").string(), clock)).ok);
  EXPECT_TRUE(single->frames.empty());
  EXPECT_EQ(parsed(single->texts).back()["action"], "end");

  // No resume at all: after 600 checks the send starts at 0; no complete: it fails.
  single->on_text = nullptr;
  single->texts.clear();
  auto r = run(send_file_to_client(engine, (dir.path / "small").string(), clock));
  EXPECT_EQ(r.error, "遠端尚未確認檔案保存完成");
  ASSERT_EQ(single->frames.size(), 1u);
  // The lone 5-byte chunk starts at offset 0.
  EXPECT_EQ(offset_of(single->frames[0]), 0u);

  // Command errors.
  EXPECT_EQ(run(send_file_to_client(engine, dir.path.string(), clock)).error, "指定路徑不是檔案");
  // A nonexistent path fails with this prefix followed by the system's reason.
  EXPECT_TRUE(run(send_file_to_client(engine, (dir.path / "nope").string(), clock)).error.starts_with("無法讀取檔案資訊: "));
  single->remote_close();
  // With the only channel closed, a send fails with the channel error and the check below reports
  // false.
  EXPECT_EQ(run(send_file_to_client(engine, (dir.path / "small").string(), clock)).error, "檔案傳輸通道尚未開啟");
  EXPECT_EQ(run(has_active_file_transfer_channel(engine)).value, false);
}

TEST_F(FileChannels, SelectedBytesAreAnnouncedUnderTheirCleanName) {
  auto single = make("file-transfer");
  scripted_page(single, 0);
  auto r = run(send_selected_file_to_client(engine, "../a:b.txt", bytes("xyz"), clock));
  EXPECT_TRUE(r.ok) << r.error;
  Json start = Json::parse(single->texts.front());
  // The directory part is dropped and the colon becomes an underscore.
  EXPECT_EQ(start["name"], "a_b.txt");
  // The fingerprint is built from the clean name and the 3-byte size of xyz.
  EXPECT_EQ(start["fingerprint"], "a_b.txt-3-0");
  EXPECT_EQ(start["protocol"], "offset-v1");
  EXPECT_EQ(start["id"].get<std::string>().size(), 36u);
}

TEST_F(FileChannels, StalledBufferFailsWithItsText) {
  auto single = make("file-transfer");
  scripted_page(single, 0);
  // Nothing drains the buffer in this test, so the queued 600000 bytes never fall and the send
  // fails quoting that count.
  single->buffered = 600000;
  write_file(dir.path / "f", "data");
  auto r = run(send_file_to_client(engine, (dir.path / "f").string(), clock));
  EXPECT_EQ(r.error, "檔案傳輸通道佇列停滯: 600000 bytes");
}

TEST_F(FileChannels, CancelsFromEitherSideStopASend) {
  auto single = make("file-transfer");
  const std::string content = pattern(20 * kMaxChunkPayload);
  write_file(dir.path / "c.bin", content);
  struct Case {
    bool from_page;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    single->texts.clear();
    single->frames.clear();
    scripted_page(single, 0);
    // On the third frame a cancel is started: posted as a page text in one case, or spawned as the
    // local cancel command in the other. Either runs as a later job, while the send is waiting.
    single->on_binary = [&, from_page = c.from_page](const std::vector<uint8_t>&) {
      if (single->frames.size() != 3) return;
      if (from_page) {
        std::string id = Json::parse(single->texts.front())["id"];
        asio::post(io, [single, id] { single->deliver_text(Json{{"action", "cancel"}, {"id", id}}.dump()); });
      } else {
        asio::co_spawn(io, cancel_active_file_transfer(engine), asio::detached);
      }
    };
    single->buffered = 600000;  // each chunk waits a little, so the cancel lands mid-file
    // A wait empties the buffer, so the send goes on after one check.
    clock->on_sleep = [&] { single->buffered = 0; };
    auto r = run(send_file_to_client(engine, (dir.path / "c.bin").string(), clock));
    EXPECT_EQ(r.error, "file_transfer_cancelled_by_user");
    EXPECT_LT(single->frames.size(), 20u);
    auto texts = parsed(single->texts);
    // The sender sends "cancel" even when the page asked for it.
    EXPECT_EQ(texts.back()["action"], "cancel");
    single->on_binary = nullptr;
    clock->on_sleep = nullptr;
    single->buffered = 0;
  }
  EXPECT_TRUE(engine->native_file_transfers.get().empty());
  EXPECT_TRUE(engine->cancelled_file_transfers.get().empty());
  // With nothing running, a cancel still succeeds.
  EXPECT_TRUE(run(cancel_active_file_transfer(engine)).ok);
}

TEST_F(FileChannels, TheWaitForCompleteFollowsTheReceiversProgress) {
  auto single = make("file-transfer");
  write_file(dir.path / "f", pattern(3 * kMaxChunkPayload));
  // The number of clock waits that make up the receiver quiet limit.
  const int quiet_checks = static_cast<int>(kReceiverQuietLimit / kPollInterval);
  struct Case {
    int reporting_checks;  // after "end", the receiver reports new progress this many checks
    bool completes;        // and then sends "complete"
    bool ok;
  } cases[] = {{4 * quiet_checks, true, true}, {2 * quiet_checks, false, false}};
  for (const auto& c : cases) {
    scripted_page(single, 0, false);
    std::string id;
    int after_end = -1;
    auto page_replies = single->on_text;
    // Wraps the page script to capture the transfer id and to start counting checks once "end" is
    // sent.
    single->on_text = [&, page_replies](const std::string& t) {
      page_replies(t);
      Json j = Json::parse(t);
      if (j["action"] == "start") id = j["id"];
      if (j["action"] == "end") after_end = 0;
    };
    clock->on_sleep = [&] {
      if (after_end < 0) return;
      ++after_end;
      // Reports carry the check count as received, so each one is new progress.
      if (after_end <= c.reporting_checks && after_end % 100 == 0) {
        single->deliver_text(Json{{"action", "progress"}, {"id", id}, {"received", after_end}, {"size", 9}}.dump());
      } else if (after_end == c.reporting_checks + 1 && c.completes) {
        single->deliver_text(Json{{"action", "complete"}, {"id", id}, {"path", "p"}}.dump());
      }
    };
    auto r = run(send_file_to_client(engine, (dir.path / "f").string(), clock));
    EXPECT_EQ(r.ok, c.ok) << r.error;
    // Given up only once the receiver was quiet for the whole limit after its last report.
    if (!c.ok) {
      EXPECT_EQ(r.error, "遠端尚未確認檔案保存完成");
      EXPECT_GE(after_end, c.reporting_checks + quiet_checks);
    }
    // The receiver progress record is cleared after the send, whether it succeeded or failed.
    EXPECT_TRUE(engine->file_receiver_progress.get().empty());
    clock->on_sleep = nullptr;
  }
}

TEST_F(FileChannels, AReceiverThatReportsProgressHoldsTheSendWithinItsWindow) {
  auto single = make("file-transfer");
  // One window plus four chunks, so the window, not the file size, limits how far the send can run
  // ahead.
  const uint64_t size = kReceiverWindow + 4 * kMaxChunkPayload;
  write_file(dir.path / "w.bin", pattern(size));
  struct Case {
    bool keeps_up;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    single->frames.clear();
    scripted_page(single, 0);
    std::string id;
    auto page_replies = single->on_text;
    single->on_text = [&, page_replies](const std::string& t) {
      page_replies(t);
      Json j = Json::parse(t);
      if (j["action"] == "start") id = j["id"];
    };
    uint64_t got = 0, most_ahead = 0;
    single->on_binary = [&](const std::vector<uint8_t>& f) {
      const uint64_t sent = offset_of(f) + parse_chunk_frame(f)->payload.size();
      // most_ahead keeps the largest gap between the end of a sent chunk and the receiver's last
      // reported position.
      most_ahead = std::max(most_ahead, sent - got);
      // The first report comes at once; a receiver that keeps up reports the rest while the send waits.
      if (single->frames.size() == 1) {
        single->deliver_text(Json{{"action", "progress"}, {"id", id}, {"received", 0}, {"size", size}}.dump());
      }
    };
    clock->on_sleep = [&] {
      if (!c.keeps_up || single->frames.empty()) return;
      // The receiver reports the start of the newest frame, one chunk behind its end, so the bound
      // below allows the window plus one chunk.
      got = offset_of(single->frames.back());
      single->deliver_text(Json{{"action", "progress"}, {"id", id}, {"received", got}, {"size", size}}.dump());
    };
    auto r = run(send_file_to_client(engine, (dir.path / "w.bin").string(), clock));
    EXPECT_LE(most_ahead, kReceiverWindow + kMaxChunkPayload);
    if (c.keeps_up) {
      EXPECT_TRUE(r.ok) << r.error;
    } else {
      // Stuck at a report of 0, the send stops before the whole file, and its last text is still
      // the start: no end is sent.
      EXPECT_TRUE(r.error.starts_with("接收端停止回報進度: 0 of ")) << r.error;
      EXPECT_LT(single->frames.size(), size / kMaxChunkPayload);
      EXPECT_EQ(parsed(single->texts).back()["action"], "start");
    }
    single->on_binary = nullptr;
    clock->on_sleep = nullptr;
  }
}

TEST_F(FileChannels, ShrinkingFilesFailAtOnceAndGrowingOnesSendTheirAnnouncedSize) {
  auto single = make("file-transfer");
  const fs::path p = dir.path / "moving.bin";
  write_file(p, pattern(3 * kMaxChunkPayload));
  scripted_page(single, 0);
  single->on_binary = [&](const std::vector<uint8_t>&) {
    // After the first frame the file is cut to one chunk plus 10 bytes, so the next full-chunk
    // read comes up short.
    if (single->frames.size() == 1) fs::resize_file(p, kMaxChunkPayload + 10);
  };
  auto r = run(send_file_to_client(engine, p.string(), clock));
  EXPECT_TRUE(r.error.starts_with("讀取檔案失敗: ")) << r.error;
  // The failed read makes the sender send a cancel to the page.
  EXPECT_EQ(parsed(single->texts).back()["action"], "cancel");

  write_file(p, pattern(2 * kMaxChunkPayload));
  single->frames.clear();
  single->on_binary = [&](const std::vector<uint8_t>&) {
    if (single->frames.size() == 1) {
      std::ofstream out(p, std::ios::app | std::ios::binary);
      out << std::string(100000, 'g');
    }
  };
  EXPECT_TRUE(run(send_file_to_client(engine, p.string(), clock)).ok);
  uint64_t total = 0;
  for (auto& f : single->frames) total += parse_chunk_frame(f)->payload.size();
  // Bytes appended mid-send are not sent: the total stays at the two chunks announced.
  EXPECT_EQ(total, 2 * kMaxChunkPayload);
}

}  // namespace
}  // namespace zvr::file_transfer
