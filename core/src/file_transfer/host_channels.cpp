/*
 * Connects the controller's file data channels to the engine and sorts each one by its label into
 * the split-mode control channel, the single-mode channel or a data lane. Control and single
 * channels each get their own receive state, strand and engine slot. Their callbacks hold the
 * engine and the channel only weakly, so once either is gone, later events do nothing. Each
 * incoming message is queued on the channel's strand and classified as control JSON or binary. It
 * is then fed to the receive state under that state's mutex, and the state's replies are sent
 * before a finished file is announced to the page. Lanes have no state of their own: they feed
 * whatever split-mode state the engine holds and reply over the active control channel.
 */
#include "file_transfer/host_channels.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <iostream>

#include "engine.h"
#include "file_transfer/protocol.h"
#include "file_transfer/receive_state.h"
#include "os/downloads_folder.h"
#include "page_events.h"
#include "util/json.h"
#include "util/utf8.h"

namespace zvr::file_transfer {

namespace asio = boost::asio;

namespace {

using Channel = std::shared_ptr<RTCDataChannel>;
using Strand = asio::strand<asio::any_io_executor>;

// Builds the whole line first and writes it in one insertion, then flushes so the log line shows
// at once.
void out_line(const std::string& s) { std::cout << s + "\n" << std::flush; }

// Views any message as text: a binary payload is reinterpreted in place, not copied, so the view
// is valid only while `m` lives.
std::string_view text_of(const RTCDataChannel::Message& m) {
  if (!m.is_binary) return m.text;
  return {reinterpret_cast<const char*>(m.data.data()), m.data.size()};
}
// The reverse view: a text message's characters seen as bytes, so single-mode data is handled as
// binary whichever way it was sent.
std::span<const uint8_t> bytes_of(const RTCDataChannel::Message& m) {
  if (m.is_binary) return m.data;
  return {reinterpret_cast<const uint8_t*>(m.text.data()), m.text.size()};
}
// Classification goes by content, not by message type: a binary message whose bytes start with '{'
// and are valid UTF-8 counts as control, and everything else, empty messages included, takes the
// binary path.
bool is_control_text(std::string_view t) { return !t.empty() && t.front() == '{' && util::is_valid_utf8(t); }

// Converts the path to UTF-8 for the JSON event, replacing each invalid sequence with a fixed
// three-byte sequence so the payload always holds valid text.
std::string as_text(const std::filesystem::path& p) {
  std::string out;
  util::for_each_code_point(p.string(), [&](char32_t, std::string_view raw, bool valid) {
    out += valid ? std::string(raw) : std::string("\xEF\xBF\xBD");
  });
  return out;
}

// Takes the finished file out of the locked state and tells the page.
void emit_completed_file_transfer(FileTransferState& state) {
  // An empty result means no file finished with this message, so no event is sent.
  auto done = state.take_completed();
  if (!done) return;
  emit_page_event("file-transfer-received",
                  nlohmann::json{{"name", done->name}, {"path", as_text(done->path)}, {"size", done->size}});
}

// Send results are discarded: a reply that fails to send is dropped, not retried.
void send_all(const Channel& ch, const std::vector<std::string>& replies) {
  for (const auto& r : replies) (void)ch->send_text(r);
}

// Every installed channel gets a fresh state, and an explicit download folder in the options wins
// over the system's Downloads folder.
std::shared_ptr<FileTransferState> make_state(const ChannelOptions& options) {
  return std::make_shared<FileTransferState>(options.download_folder ? options.download_folder
                                                                     : os::downloads_folder());
}

// Sets the slot to `ch` unless a newer channel already holds it.
void set_if_empty(Guarded<Channel>& slot, const Channel& ch) {
  std::lock_guard g(slot.mutex);
  if (!slot.value) slot.value = ch;
}
// Compares by address and clears only if the slot still holds the closing channel; false means a
// newer channel holds the slot, so a late close cannot evict it.
bool clear_if_same(Guarded<Channel>& slot, const RTCDataChannel* ch) {
  std::lock_guard g(slot.mutex);
  if (slot.value.get() != ch) return false;
  slot.value.reset();
  return true;
}

}  // namespace

Result<std::shared_ptr<RTCDataChannel>> active_file_control_channel(const CoreEngine& engine) {
  // The order of the initializer list decides the choice, so when both channels are open the
  // control channel is returned.
  for (const Channel& ch : {engine.file_control_channel.get(), engine.file_channel.get()}) {
    if (ch && ch->ready_state() == RTCDataChannel::State::Open) return ch;
  }
  return CoreError::system(std::string(kNoFileChannelText));
}

void record_file_transfer_control_message(CoreEngine& engine, std::string_view text) {
  // Oversized text is dropped before parsing, using the bound the protocol parser uses, and the
  // parse itself caps the number of values.
  if (text.size() > kMaxControlMessage) return;
  auto doc = json::parse(text, nullptr, json::kMaxMessageValues);
  if (!doc || !doc->value.is_object()) return;
  const auto& v = doc->value;
  auto action = v.find("action");
  auto id_it = v.find("id");
  if (action == v.end() || !action->is_string() || id_it == v.end() || !id_it->is_string()) return;
  const std::string id = id_it->get<std::string>();
  {
    // The lock is released before any other map's lock is taken, so at most one of these engine
    // mutexes is held at a time.
    std::lock_guard g(engine.native_file_transfers.mutex);
    if (!engine.native_file_transfers.value.count(id)) return;
  }
  const std::string a = action->get<std::string>();
  if (a == "complete") {
    std::lock_guard g(engine.completed_file_transfers.mutex);
    engine.completed_file_transfers.value.insert(id);
  } else if (a == "resume") {
    // A missing or negative offset records 0. Unsigned and non-negative signed JSON integers are
    // both accepted, so 4096 gives 4096 either way.
    uint64_t offset = 0;
    auto o = v.find("offset");
    if (o != v.end() && o->is_number_unsigned()) offset = o->get<uint64_t>();
    else if (o != v.end() && o->is_number_integer() && o->get<int64_t>() >= 0) offset = static_cast<uint64_t>(o->get<int64_t>());
    std::lock_guard g(engine.file_resume_offsets.mutex);
    engine.file_resume_offsets.value[id] = offset;
  } else if (a == "progress") {
    auto r = v.find("received");
    if (r == v.end() || !r->is_number_unsigned()) return;
    std::lock_guard g(engine.file_receiver_progress.mutex);
    // operator[] starts an unseen id at 0, and max keeps the highest count, so a reordered report
    // never moves progress back: 800 then 500 stays 800.
    uint64_t& seen = engine.file_receiver_progress.value[id];
    seen = std::max(seen, r->get<uint64_t>());
  } else if (a == "cancel") {
    std::lock_guard g(engine.cancelled_file_transfers.mutex);
    engine.cancelled_file_transfers.value.insert(id);
  }
}

namespace {

// What sets the split mode's control channel apart from the single mode's channel.
struct ChannelRole {
  // Pointer to the engine member that holds this role's current channel, which lets one install
  // routine serve both roles.
  Guarded<Channel> CoreEngine::*slot;
  // Split mode: the receive state is shared with the data lanes and file bytes never come here.
  bool split;
  const char* ready_text;
  // Empty: a close is not logged.
  const char* cleared_text;
  // Logged when a close comes from a channel that no longer holds the slot.
  const char* superseded_text;
};

// The control role logs nothing on close, because both of its close texts are empty and on_close
// skips empty text.
constexpr ChannelRole kControlRole{&CoreEngine::file_control_channel, true,
                                   "[file-transfer] Split control channel is ready", "", ""};
constexpr ChannelRole kSingleRole{&CoreEngine::file_channel, false, "[file-transfer] Active file channel is ready",
                                  "[file-transfer] Active file channel cleared",
                                  "[file-transfer] Ignored close from superseded file channel"};

void install_file_channel(const std::shared_ptr<CoreEngine>& engine, const Channel& channel, asio::any_io_executor io,
                          const ChannelOptions& options, const ChannelRole& role) {
  auto state = make_state(options);
  // In split mode the engine's shared state points at this channel's state right away, so lanes
  // that arrive before any control message already have a state to feed.
  if (role.split) engine->file_transfer_state.set(state);
  ((*engine).*role.slot).set(channel);
  // Each channel gets one strand, so its messages run one at a time in arrival order; different
  // channels can run in parallel and meet only at a state's mutex.
  auto strand = std::make_shared<Strand>(asio::make_strand(io));
  std::weak_ptr<CoreEngine> weak_engine = engine;
  std::weak_ptr<RTCDataChannel> weak_ch = channel;

  // The callbacks capture weak pointers, so the channel's own handlers keep neither the engine nor
  // the channel alive. on_open refills the slot only if a close emptied it after the synchronous
  // set above.
  channel->on_open([engine = weak_engine, weak_ch, role] {
    auto e = engine.lock();
    auto ch = weak_ch.lock();
    if (!e || !ch) return;
    set_if_empty((*e).*role.slot, ch);
    out_line(role.ready_text);
  });
  // The raw pointer is only compared, never dereferenced, so it still works as an identity after
  // the channel is freed.
  channel->on_close([engine = weak_engine, raw = channel.get(), role] {
    auto e = engine.lock();
    if (!e) return;
    const bool cleared = clear_if_same((*e).*role.slot, raw);
    const std::string_view text = cleared ? role.cleared_text : role.superseded_text;
    if (!text.empty()) out_line(std::string(text));
  });
  // The state is captured strongly and lives as long as this handler; the message is moved into
  // the posted task.
  channel->on_message([engine = weak_engine, weak_ch, state, strand, role](RTCDataChannel::Message m) {
    asio::post(*strand, [engine, weak_ch, state, role, m = std::move(m)] {
      auto e = engine.lock();
      auto ch = weak_ch.lock();
      if (!e || !ch) return;
      std::string_view text = text_of(m);
      const bool control = is_control_text(text);
      // In split mode binary data is dropped here because it belongs on the lanes. Each control
      // message also points the engine's shared state at this channel's state, so lanes follow the
      // control channel that spoke last.
      if (role.split) {
        if (!control) return;
        e->file_transfer_state.set(state);
      }
      // Recording runs before the state lock is taken, so the engine's host-send bookkeeping sees
      // the message even when the receive state ignores it.
      if (control) record_file_transfer_control_message(*e, text);
      std::lock_guard g(state->mutex());
      if (control) state->handle_message(text);
      else state->handle_binary(bytes_of(m));
      // Replies are sent while the lock is still held, which keeps them in order against replies
      // produced by lanes that share this state.
      send_all(ch, state->take_outgoing());
      emit_completed_file_transfer(*state);
    });
  });
}

}  // namespace

void install_file_control_channel(const std::shared_ptr<CoreEngine>& engine, const Channel& channel,
                                  asio::any_io_executor io, ChannelOptions options) {
  install_file_channel(engine, channel, std::move(io), options, kControlRole);
}

void install_file_single_channel(const std::shared_ptr<CoreEngine>& engine, const Channel& channel,
                                 asio::any_io_executor io, ChannelOptions options) {
  install_file_channel(engine, channel, std::move(io), options, kSingleRole);
}

// The lane is registered in the engine's list before its callbacks are hooked. Its message handler
// captures no channel because it never replies on the lane itself.
void install_file_lane(const std::shared_ptr<CoreEngine>& engine, const Channel& channel, asio::any_io_executor io) {
  {
    std::lock_guard g(engine->file_data_channels.mutex);
    engine->file_data_channels.value.push_back(channel);
  }
  auto strand = std::make_shared<Strand>(asio::make_strand(io));
  std::weak_ptr<CoreEngine> weak_engine = engine;
  channel->on_close([engine = weak_engine, raw = channel.get()] {
    auto e = engine.lock();
    if (!e) return;
    std::lock_guard g(e->file_data_channels.mutex);
    // Removes every entry with this address; when no entry matches, nothing changes, so a repeated
    // close has no effect.
    std::erase_if(e->file_data_channels.value, [raw](const Channel& c) { return c.get() == raw; });
  });
  channel->on_message([engine = weak_engine, strand](RTCDataChannel::Message m) {
    asio::post(*strand, [engine, m = std::move(m)] {
      auto e = engine.lock();
      if (!e) return;
      // The state is looked up for each message, so chunks follow whichever split-mode state was
      // installed last; without one, the bytes are dropped.
      auto state = e->file_transfer_state.get();
      if (!state) return;
      // The replies leave before the state is let go, as the control channel's do: sent after
      // it, the last chunk's "progress" could follow the "complete" that the control channel's
      // "end" produced meanwhile, and set the page's finished send back to running.
      std::lock_guard g(state->mutex());
      state->handle_binary(bytes_of(m));
      const std::vector<std::string> replies = state->take_outgoing();
      emit_completed_file_transfer(*state);
      // No replies means no control channel is needed. Otherwise the replies go over the active
      // control channel and are dropped if none is open.
      if (replies.empty()) return;
      auto ch = active_file_control_channel(*e);
      if (ch) send_all(*ch, replies);
    });
  });
}

// An unknown label returns false and leaves the channel untouched. The lane test needs at least
// one character after the prefix, so a label equal to the prefix is not a lane. All three kinds
// use the engine's blocking executor and default options.
bool install_file_channel_by_label(const std::shared_ptr<CoreEngine>& engine, const Channel& channel) {
  const std::string& label = channel->label();
  auto io = engine->blocking_executor();
  if (label == kControlChannelLabel) {
    install_file_control_channel(engine, channel, io);
  } else if (label == kSingleChannelLabel) {
    install_file_single_channel(engine, channel, io);
  } else if (label.size() > kLaneLabelPrefix.size() && label.compare(0, kLaneLabelPrefix.size(), kLaneLabelPrefix) == 0) {
    install_file_lane(engine, channel, io);
  } else {
    return false;
  }
  return true;
}

}  // namespace zvr::file_transfer
