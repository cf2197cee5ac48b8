/*
 * Sends one file, read from disk or from memory, to the client over the file control channel and
 * returns the result as a command outcome. run_send drives each send: it registers a fresh id,
 * sends "start", waits for the "resume" offset, then streams framed chunks of at most
 * kMaxChunkPayload. The chunks are spread over open data lanes when there are any, and pacing
 * follows both the receiver's reported progress and the channel's buffer. After that it sends
 * "end" and waits for the receiver's completion. This file only reads, consumes and erases entries
 * in the engine's per-id tables of resume offsets, progress and completions. A cancel works by
 * adding ids to the cancelled set that every wait checks.
 */
#include "file_transfer/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <system_error>

#include "engine.h"
#include "file_transfer/host_channels.h"
#include "file_transfer/names.h"
#include "file_transfer/protocol.h"
#include "page_events.h"
#include "system/blocking.h"
#include "util/utf8.h"

namespace zvr::file_transfer {

namespace asio = boost::asio;

namespace {

using Channel = std::shared_ptr<RTCDataChannel>;

// Uses steady_clock for time and an asio timer on the current executor for sleeps.
class SteadyClock : public TransferClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }
};

// A send ends with one of these texts; the command's outer layer unregisters the id.
struct SendFailure {
  std::string text;
};

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message() + " (os error " + std::to_string(e) + ")";
}

// Holds the mutex only for the lookup.
bool contains(const Guarded<std::set<std::string>>& g, const std::string& id) {
  std::lock_guard l(g.mutex);
  return g.value.count(id) != 0;
}

// Any leftover cancel mark for the same id is removed first, so an old mark cannot cancel a new
// send.
void register_native_file_transfer(CoreEngine& e, const std::string& id) {
  {
    std::lock_guard l(e.cancelled_file_transfers.mutex);
    e.cancelled_file_transfers.value.erase(id);
  }
  std::lock_guard l(e.native_file_transfers.mutex);
  e.native_file_transfers.value.insert(id);
}

// Runs from run_send's guard on every exit, so all five per-id tables forget the id.
void unregister_native_file_transfer(CoreEngine& e, const std::string& id) {
  {
    std::lock_guard l(e.native_file_transfers.mutex);
    e.native_file_transfers.value.erase(id);
  }
  {
    std::lock_guard l(e.cancelled_file_transfers.mutex);
    e.cancelled_file_transfers.value.erase(id);
  }
  // Late replies of this send are of no use to anyone.
  {
    std::lock_guard l(e.file_resume_offsets.mutex);
    e.file_resume_offsets.value.erase(id);
  }
  {
    std::lock_guard l(e.file_receiver_progress.mutex);
    e.file_receiver_progress.value.erase(id);
  }
  std::lock_guard l(e.completed_file_transfers.mutex);
  e.completed_file_transfers.value.erase(id);
}

// Sends a cancel to the other side before failing, so it stops waiting for chunks.
void ensure_not_cancelled(CoreEngine& e, const Channel& ch, const std::string& id) {
  if (!contains(e.cancelled_file_transfers, id)) return;
  (void)ch->send_text(cancel_message(id));
  throw SendFailure{std::string(kCancelledByUser)};
}

// Polls up to kReplyChecks times, kPollInterval apart. The entry is consumed, so it cannot be read
// twice. If no reply comes in that time, the send starts from 0.
asio::awaitable<uint64_t> wait_for_resume_offset(CoreEngine& e, TransferClock& clock, const std::string& id) {
  for (int i = 0; i < kReplyChecks; ++i) {
    if (contains(e.cancelled_file_transfers, id)) throw SendFailure{std::string(kCancelledByUser)};
    {
      std::lock_guard l(e.file_resume_offsets.mutex);
      auto it = e.file_resume_offsets.value.find(id);
      if (it != e.file_resume_offsets.value.end()) {
        uint64_t v = it->second;
        e.file_resume_offsets.value.erase(it);
        co_return v;
      }
    }
    co_await clock.sleep(kPollInterval);
  }
  co_return 0;
}

// What the receiver last reported received, if it reported anything.
std::optional<uint64_t> receiver_progress(CoreEngine& e, const std::string& id) {
  std::lock_guard l(e.file_receiver_progress.mutex);
  auto it = e.file_receiver_progress.value.find(id);
  if (it == e.file_receiver_progress.value.end()) return std::nullopt;
  return it->second;
}

// When the receiver last reported something new.
class ReceiverWatch {
 public:
  // The watch starts from whatever was already reported, and the quiet period starts now.
  ReceiverWatch(CoreEngine& e, TransferClock& clock, const std::string& id)
      : e_(e), clock_(clock), id_(id), seen_(receiver_progress(e, id)), since_(clock.now()) {}
  // The latest report; false once the receiver has been quiet for kReceiverQuietLimit.
  bool alive() {
    auto now = receiver_progress(e_, id_);
    // Any change, including a first report after none, counts as activity and restarts the quiet
    // period.
    if (now != seen_) {
      seen_ = now;
      since_ = clock_.now();
      return true;
    }
    return clock_.now() - since_ < kReceiverQuietLimit;
  }
  std::optional<uint64_t> seen() const { return seen_; }

 private:
  CoreEngine& e_;
  TransferClock& clock_;
  const std::string& id_;
  std::optional<uint64_t> seen_;
  std::chrono::steady_clock::time_point since_;
};

// Waits while the receiver keeps reporting; fails once it has been quiet for kReceiverQuietLimit.
asio::awaitable<void> wait_for_remote_file_complete(CoreEngine& e, TransferClock& clock, const std::string& id) {
  ReceiverWatch watch(e, clock, id);
  for (;;) {
    if (contains(e.cancelled_file_transfers, id)) throw SendFailure{std::string(kCancelledByUser)};
    {
      std::lock_guard l(e.completed_file_transfers.mutex);
      if (e.completed_file_transfers.value.erase(id)) co_return;
    }
    if (!watch.alive()) throw SendFailure{"遠端尚未確認檔案保存完成"};
    co_await clock.sleep(kPollInterval);
  }
}

// Holds a send that is kReceiverWindow ahead of what its receiver reported; a receiver that never
// reports progress does not pace its sender.
asio::awaitable<void> wait_for_receiver_window(CoreEngine& e, TransferClock& clock, const Channel& ch,
                                               const std::string& id, uint64_t sent) {
  // With a window of W, a send at 3W whose last report is W is held, because the gap of 2W is at
  // least W. No report at all, or a report at or past sent, never holds it.
  auto behind = [&](std::optional<uint64_t> got) { return got && *got < sent && sent - *got >= kReceiverWindow; };
  if (!behind(receiver_progress(e, id))) co_return;
  ReceiverWatch watch(e, clock, id);
  for (;;) {
    ensure_not_cancelled(e, ch, id);
    if (ch->ready_state() != RTCDataChannel::State::Open) throw SendFailure{"檔案傳輸通道已關閉"};
    const bool alive = watch.alive();
    // alive() runs first, so seen() is the freshest report; the send can then pass even if the
    // receiver had gone quiet just before.
    if (!behind(watch.seen())) co_return;
    if (!alive) {
      throw SendFailure{"接收端停止回報進度: " + std::to_string(*watch.seen()) + " of " + std::to_string(sent) +
                        " bytes"};
    }
    co_await clock.sleep(kPollInterval);
  }
}

asio::awaitable<void> send_file_chunk(TransferClock& clock, const Channel& ch, uint64_t offset,
                                      std::span<const uint8_t> bytes) {
  // The frame carries the offset, so the receiver can place chunks that arrive out of order across
  // lanes.
  auto frame = create_file_chunk_frame(offset, bytes);
  if (auto r = ch->send_binary(frame); !r) throw SendFailure{"檔案區塊傳送失敗: " + r.error().message()};
  const auto handed = clock.now();
  // Waits while the channel holds more than kSendBufferLimit unsent bytes. kDrainLimit counts from
  // when this chunk was handed over.
  while (ch->buffered_amount() > kSendBufferLimit) {
    co_await clock.sleep(kPollInterval);
    if (ch->ready_state() != RTCDataChannel::State::Open) throw SendFailure{"檔案傳輸通道已關閉"};
    if (clock.now() - handed > kDrainLimit) {
      throw SendFailure{"檔案傳輸通道佇列停滯: " + std::to_string(ch->buffered_amount()) + " bytes"};
    }
  }
}

asio::awaitable<void> send_file_chunk_round_robin(CoreEngine& e, TransferClock& clock, const Channel& ch,
                                                  uint64_t offset, std::span<const uint8_t> bytes) {
  if (e.file_control_channel.get() == ch) {
    std::vector<Channel> open;
    for (auto& lane : e.file_data_channels.get()) {
      if (lane->ready_state() == RTCDataChannel::State::Open) open.push_back(lane);
    }
    if (!open.empty()) {
      // The lane is chosen by chunk index. For example, with two open lanes, the chunk at 3 ×
      // kMaxChunkPayload goes to lane 1. With no open lanes, or when ch is not the control
      // channel, ch itself is used.
      co_await send_file_chunk(clock, open[(offset / kMaxChunkPayload) % open.size()], offset, bytes);
      co_return;
    }
  }
  co_await send_file_chunk(clock, ch, offset, bytes);
}

void emit_progress(const std::string& id, const std::string& name, uint64_t total, uint64_t transferred) {
  emit_page_event("file-transfer-send-progress",
                  nlohmann::json{{"id", id}, {"name", name}, {"total", total}, {"transferred", transferred}});
}

// Where the bytes of a send come from: a file on disk (read on the blocking pool) or memory.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `n` bytes at `offset`; fewer (or none) means the source ended there.
  virtual asio::awaitable<std::vector<uint8_t>> read(uint64_t offset, size_t n) = 0;
};

class FileSource : public Source {
 public:
  FileSource(CoreEngine& e, int fd) : engine_(e), fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  // Only the int descriptor is captured by the job. The bytes come back with an errno, and a read
  // error becomes a SendFailure.
  asio::awaitable<std::vector<uint8_t>> read(uint64_t offset, size_t n) override {
    int fd = fd_;
    auto job = [fd, offset, n]() -> std::pair<std::vector<uint8_t>, int> {
      std::vector<uint8_t> buf(n);
      size_t got = 0;
      while (got < n) {
        ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return {{}, errno};
        // A zero-byte read is end of file, so the returned vector can be shorter than n.
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      buf.resize(got);
      return {std::move(buf), 0};
    };
    auto [bytes, err] = co_await system::on_blocking_pool(engine_, std::move(job));
    if (err) throw SendFailure{"讀取檔案失敗: " + errno_text(err)};
    co_return std::move(bytes);
  }

 private:
  CoreEngine& engine_;
  int fd_;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<std::vector<uint8_t>> read(uint64_t offset, size_t n) override {
    // Offsets at or past the end yield an empty vector, which run_send treats as a shrunk source.
    if (offset >= bytes_.size()) co_return std::vector<uint8_t>{};
    auto b = bytes_.begin() + static_cast<ptrdiff_t>(offset);
    co_return std::vector<uint8_t>(b, b + static_cast<ptrdiff_t>(std::min<uint64_t>(n, bytes_.size() - offset)));
  }

 private:
  std::vector<uint8_t> bytes_;
};

// report_progress decides whether page progress events are emitted; only the on-disk path sets it.
struct SendPlan {
  std::string name;
  uint64_t size = 0;
  std::string fingerprint;
  bool report_progress = false;
};

// The pipeline from "start" to "complete". Throws SendFailure; the id is unregistered on every end.
asio::awaitable<void> run_send(CoreEngine& e, TransferClock& clock, const Channel& ch, const SendPlan& plan,
                               Source& source) {
  const std::string id = new_transfer_id();
  // Registered before "start" leaves, so an immediate "resume" is recorded.
  register_native_file_transfer(e, id);
  // The guard's destructor runs both on normal return and when a SendFailure leaves, so the id is
  // unregistered on every end.
  struct Unregister {
    CoreEngine& e;
    const std::string& id;
    ~Unregister() { unregister_native_file_transfer(e, id); }
  } unregister{e, id};

  if (auto r = ch->send_text(start_message(id, plan.name, plan.size, plan.fingerprint)); !r) {
    throw SendFailure{"無法送出檔案開始訊息: " + r.error().message()};
  }
  // Clamped so a larger resume offset cannot skip past the end. An offset equal to the size sends
  // no chunks and goes straight to "end".
  const uint64_t offset = std::min(co_await wait_for_resume_offset(e, clock, id), plan.size);
  ensure_not_cancelled(e, ch, id);
  if (plan.report_progress) emit_progress(id, plan.name, plan.size, offset);

  uint64_t sent = offset, reported = offset;
  while (sent < plan.size) {
    ensure_not_cancelled(e, ch, id);
    co_await wait_for_receiver_window(e, clock, ch, id, sent);
    // For example, with 10 bytes left and a larger kMaxChunkPayload, want is 10.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kMaxChunkPayload, plan.size - sent));
    std::vector<uint8_t> piece = co_await source.read(sent, want);
    if (piece.size() < want) {
      // The file shrank under us: what the page holds can never be completed.
      (void)ch->send_text(cancel_message(id));
      throw SendFailure{"讀取檔案失敗: file shrank to " + std::to_string(sent + piece.size()) + " of " +
                        std::to_string(plan.size) + " bytes while being sent"};
    }
    co_await send_file_chunk_round_robin(e, clock, ch, sent, piece);
    sent += piece.size();
    // Page progress is emitted once each time at least kSendProgressStep more bytes have been
    // sent, and once at the end.
    if (plan.report_progress && (sent == plan.size || sent - reported >= kSendProgressStep)) {
      reported = sent;
      emit_progress(id, plan.name, plan.size, sent);
    }
  }
  ensure_not_cancelled(e, ch, id);
  if (auto r = ch->send_text(end_message(id)); !r) throw SendFailure{"無法送出檔案結束訊息: " + r.error().message()};
  // "end" only means every chunk was handed to the channel; success waits for the receiver's
  // completion report.
  co_await wait_for_remote_file_complete(e, clock, id);
}

// Takes the last path component after trimming trailing slashes, and rejects it when it is empty,
// "." or "..", or not valid UTF-8.
std::optional<std::string> file_name_of(const std::string& path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::shared_ptr<TransferClock> real_clock() {
  // One steady clock is created on first use and shared by every send.
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

std::string file_resume_fingerprint(const std::string& name, uint64_t size, std::optional<int64_t> mtime_seconds) {
  // A missing, zero or negative modification time becomes 0. For example, "a.txt" with 10 bytes
  // and mtime 42 gives a sanitized "a.txt-10-42".
  int64_t t = mtime_seconds && *mtime_seconds > 0 ? *mtime_seconds : 0;
  return sanitize_received_file_name(name + "-" + std::to_string(size) + "-" + std::to_string(t));
}

asio::awaitable<CommandOutcome> send_file_to_client(std::shared_ptr<CoreEngine> engine, std::string path,
                                                    std::shared_ptr<TransferClock> clock) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) co_return CommandOutcome::failure("無法讀取檔案資訊: " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) co_return CommandOutcome::failure("指定路徑不是檔案");
  auto name = file_name_of(path);
  if (!name) co_return CommandOutcome::failure("無法取得檔名");
  // The file is opened before anything is announced, and what was opened must still be a
  // regular file (no FIFO or device swapped in after the check).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) co_return CommandOutcome::failure("無法開啟檔案: " + errno_text(errno));
  // FileSource takes the descriptor right after open, so every later return closes it.
  FileSource source(*engine, fd);
  // fstat refreshes st, so the size and time come from the opened file rather than from the
  // earlier path lookup.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) co_return CommandOutcome::failure("指定路徑不是檔案");
  auto ch = active_file_control_channel(*engine);
  if (!ch) co_return CommandOutcome::failure(ch.error().message());
  SendPlan plan{*name, static_cast<uint64_t>(st.st_size),
                file_resume_fingerprint(*name, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec), true};
  std::optional<std::string> failure;
  // The failure text is carried out of the handler, and the outcome is returned after the try
  // block.
  try {
    co_await run_send(*engine, *clock, *ch, plan, source);
  } catch (const SendFailure& f) {
    failure = f.text;
  }
  if (failure) co_return CommandOutcome::failure(*failure);
  co_return CommandOutcome::success();
}

asio::awaitable<CommandOutcome> send_selected_file_to_client(std::shared_ptr<CoreEngine> engine, std::string name,
                                                             std::vector<uint8_t> bytes,
                                                             std::shared_ptr<TransferClock> clock) {
  if (bytes.size() > kMaxInMemoryFile) {
    co_return CommandOutcome::failure("檔案過大，無法經由記憶體傳送 (上限 " + std::to_string(kMaxInMemoryFile) +
                                      " bytes)");
  }
  // The sanitized name is used both on the wire and in the fingerprint, which has no time part, so
  // a buffer with the same name and size maps to the same fingerprint.
  const std::string clean = sanitize_received_file_name(name);
  auto ch = active_file_control_channel(*engine);
  if (!ch) co_return CommandOutcome::failure(ch.error().message());
  const uint64_t size = bytes.size();
  SendPlan plan{clean, size, file_resume_fingerprint(clean, size, std::nullopt), false};
  MemorySource source(std::move(bytes));
  std::optional<std::string> failure;
  try {
    co_await run_send(*engine, *clock, *ch, plan, source);
  } catch (const SendFailure& f) {
    failure = f.text;
  }
  if (failure) co_return CommandOutcome::failure(*failure);
  co_return CommandOutcome::success();
}

asio::awaitable<CommandOutcome> send_file_to_client(std::shared_ptr<CoreEngine> engine, std::string path) {
  co_return co_await send_file_to_client(std::move(engine), std::move(path), real_clock());
}

asio::awaitable<CommandOutcome> send_selected_file_to_client(std::shared_ptr<CoreEngine> engine, std::string name,
                                                             std::vector<uint8_t> bytes) {
  co_return co_await send_selected_file_to_client(std::move(engine), std::move(name), std::move(bytes), real_clock());
}

asio::awaitable<CommandOutcome> cancel_active_file_transfer(std::shared_ptr<CoreEngine> engine) {
  // Takes a snapshot of the registered ids and marks each one cancelled, so its run_send fails at
  // its next check. A cancel is also sent directly when a control channel is available. With no
  // sends running, this succeeds without doing anything.
  auto ids = engine->native_file_transfers.get();
  if (ids.empty()) co_return CommandOutcome::success();
  {
    std::lock_guard l(engine->cancelled_file_transfers.mutex);
    engine->cancelled_file_transfers.value.insert(ids.begin(), ids.end());
  }
  if (auto ch = active_file_control_channel(*engine)) {
    for (const auto& id : ids) (void)(*ch)->send_text(cancel_message(id));
  }
  co_return CommandOutcome::success();
}

asio::awaitable<CommandOutcome> has_active_file_transfer_channel(std::shared_ptr<CoreEngine> engine) {
  // The success value tells whether a control channel is available right now.
  co_return CommandOutcome::success(active_file_control_channel(*engine).ok());
}

}  // namespace zvr::file_transfer
