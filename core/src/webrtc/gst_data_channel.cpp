/*
 * Wraps one of webrtcbin's data channels for the session's handlers, which run on a strand and
 * never on webrtcbin's threads. Each signal callback holds only a weak pointer, turns what it
 * receives into an Event and pushes it. Events wait in held_ until start(), then each is posted to
 * the strand in arrival order, where deliver() runs at most one open, no message after the close,
 * and at most one close. The expected order is make(), then connect() straight away, then the
 * handlers, then start(). Sends are checked for size and state, and connection_closed() makes the
 * channel report closed and refuse sends before the Close event is delivered.
 */
#include "webrtc/gst_data_channel.h"

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/asio/post.hpp>

namespace zvr::webrtc {
namespace {

using Weak = std::weak_ptr<GstRtcDataChannel>;

// Destroy-notify for each connection: deletes the heap Weak that the connection owns once its
// handler is disconnected.
void free_weak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

// Signals that arrive after the wrapper is gone find an expired pointer and are dropped, so they
// touch nothing.
template <class F>
void with_channel(gpointer data, F&& f) {
  if (auto self = static_cast<Weak*>(data)->lock()) f(*self);
}

void on_open_cb(GstWebRTCDataChannel*, gpointer data) {
  with_channel(data, [](GstRtcDataChannel& c) { c.push({GstRtcDataChannel::EventKind::Open, {}}); });
}

// Runs on webrtcbin's thread. transport_closed() comes first, so close waiters run at once instead
// of waiting for the strand to deliver Close.
void on_close_cb(GstWebRTCDataChannel*, gpointer data) {
  with_channel(data, [](GstRtcDataChannel& c) {
    c.transport_closed();
    c.push({GstRtcDataChannel::EventKind::Close, {}});
  });
}

void on_string_cb(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  with_channel(data, [&](GstRtcDataChannel& c) {
    RTCDataChannel::Message m;
    m.is_binary = false;
    // A null string becomes an empty text message.
    if (str) m.text = str;
    c.push({GstRtcDataChannel::EventKind::Message, std::move(m)});
  });
}

void on_data_cb(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  with_channel(data, [&](GstRtcDataChannel& c) {
    RTCDataChannel::Message m;
    m.is_binary = true;
    // An empty binary message arrives as NULL.
    if (bytes) {
      gsize size = 0;
      auto* p = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
      if (p && size) m.data.assign(p, p + size);
    }
    c.push({GstRtcDataChannel::EventKind::Message, std::move(m)});
  });
}

}  // namespace

// The constructor is private because connect() and push() need shared_from_this, which only works
// once a shared_ptr owns the object. So make() must not call connect() itself.
std::shared_ptr<GstRtcDataChannel> GstRtcDataChannel::make(GstWebRTCDataChannel* channel,
                                                          boost::asio::any_io_executor ex) {
  return std::shared_ptr<GstRtcDataChannel>(new GstRtcDataChannel(channel, std::move(ex)));
}

GstRtcDataChannel::GstRtcDataChannel(GstWebRTCDataChannel* channel, boost::asio::any_io_executor ex)
    : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), strand_(boost::asio::make_strand(ex)) {
  gchar* label = nullptr;
  g_object_get(channel_, "label", &label, nullptr);
  // A channel with no label keeps an empty label_; g_free accepts null.
  if (label) label_ = label;
  g_free(label);
}

GstRtcDataChannel::~GstRtcDataChannel() {
  // The signal closures hold weak references only; disconnecting is enough.
  g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)on_open_cb, nullptr);
  g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)on_close_cb, nullptr);
  g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)on_string_cb, nullptr);
  g_signal_handlers_disconnect_matched(channel_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, (gpointer)on_data_cb, nullptr);
  // Drops the reference taken in the constructor.
  gst_object_unref(channel_);
}

// Each of the four signals gets its own copy of the weak pointer, which free_weak deletes when
// that handler is disconnected.
void GstRtcDataChannel::connect() {
  auto weak = weak_from_this();
  auto conn = [&](const char* sig, GCallback cb) {
    g_signal_connect_data(channel_, sig, cb, new Weak(weak), free_weak, GConnectFlags(0));
  };
  conn("on-open", G_CALLBACK(on_open_cb));
  conn("on-close", G_CALLBACK(on_close_cb));
  conn("on-message-string", G_CALLBACK(on_string_cb));
  conn("on-message-data", G_CALLBACK(on_data_cb));
  // A channel the remote side opened is often open already when it is announced.
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_, "ready-state", &st, nullptr);
  // If on-open also fires later, deliver() drops the second Open because open_delivered_ is
  // already set.
  if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) push({EventKind::Open, {}});
}

// Posts the held events while still holding the lock, so a push() from webrtcbin's thread cannot
// post ahead of them.
void GstRtcDataChannel::start() {
  std::lock_guard g(mutex_);
  started_ = true;
  auto self = shared_from_this();
  for (auto& e : held_) {
    boost::asio::post(strand_, [self, e = std::move(e)]() mutable { self->deliver(std::move(e)); });
  }
  held_.clear();
}

void GstRtcDataChannel::push(Event e) {
  std::lock_guard g(mutex_);
  if (!started_) {
    held_.push_back(std::move(e));
    return;
  }
  // Posting under the lock keeps the arrival order on the strand.
  boost::asio::post(strand_, [self = shared_from_this(), e = std::move(e)]() mutable { self->deliver(std::move(e)); });
}

// Picks the handler under the lock and calls it outside the lock, so a handler can call back into
// the channel without deadlock. Open is dropped if already delivered or after Close, Message is
// dropped after Close, and only the first Close runs. A handler set after its event was delivered
// misses that event.
void GstRtcDataChannel::deliver(Event e) {
  std::function<void()> simple;
  std::function<void(Message)> msg;
  {
    std::lock_guard g(mutex_);
    switch (e.kind) {
      case EventKind::Open:
        if (open_delivered_ || close_delivered_) return;
        open_delivered_ = true;
        simple = on_open_;
        break;
      case EventKind::Message:
        if (close_delivered_) return;
        msg = on_message_;
        break;
      case EventKind::Close:
        if (close_delivered_) return;
        close_delivered_ = true;
        simple = on_close_;
        break;
    }
  }
  if (simple) simple();
  if (msg) msg(std::move(e.message));
  // Only the first Close gets this far; later events return early and leave the now empty handlers
  // alone.
  if (e.kind == EventKind::Close) {
    // Handlers often hold the channel and its connection: let them go once nothing can follow.
    decltype(on_open_) a, c;
    decltype(on_message_) b;
    std::lock_guard g(mutex_);
    a.swap(on_open_);
    b.swap(on_message_);
    c.swap(on_close_);
    // (destroyed after the lock is released: they may hold the last reference to this channel)
  }
}

// Sets the flag before pushing Close, so ready_state() says Closed and close() and sends refuse
// even while the Close event is still queued.
void GstRtcDataChannel::connection_closed() {
  {
    std::lock_guard g(mutex_);
    connection_closed_ = true;
  }
  push({EventKind::Close, {}});
}

// Swaps the waiters out under the lock and runs them outside it. Any later when_closed() call runs
// its function at once, on the caller's thread.
void GstRtcDataChannel::transport_closed() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard g(mutex_);
    transport_closed_ = true;
    waiters.swap(close_waiters_);
  }
  for (auto& w : waiters) w();
}

void GstRtcDataChannel::when_closed(std::function<void()> fn) {
  {
    std::lock_guard g(mutex_);
    if (!transport_closed_) {
      close_waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool GstRtcDataChannel::transport_open() const {
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_, "ready-state", &st, nullptr);
  return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

int GstRtcDataChannel::stream_id() const {
  gint id = -1;
  g_object_get(channel_, "id", &id, nullptr);
  return id;
}

// The connection's own close overrides webrtcbin's state. Any state not listed, including
// CONNECTING, maps to Connecting.
RTCDataChannel::State GstRtcDataChannel::ready_state() const {
  {
    std::lock_guard g(mutex_);
    if (connection_closed_) return State::Closed;
  }
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_, "ready-state", &st, nullptr);
  switch (st) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return State::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return State::Closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return State::Closed;
    default: return State::Connecting;
  }
}

// Checks run in this order: empty, then too large, then not open. For example 65536 bytes passes
// the size check and 65537 fails it.
Result<void> GstRtcDataChannel::check_sendable(size_t size) const {
  // webrtcbin asserts on an empty binary message and closes the channel on an empty string.
  if (size == 0) return CoreError::network("refusing to send an empty data-channel message");
  if (size > kMaxDataChannelMessage) {
    return CoreError::network("data-channel message of " + std::to_string(size) + " bytes exceeds the limit of " +
                              std::to_string(kMaxDataChannelMessage));
  }
  if (ready_state() != State::Open) return CoreError::network("data channel \"" + label_ + "\" is not open");
  return {};
}

Result<void> GstRtcDataChannel::send_text(const std::string& text) {
  if (auto r = check_sendable(text.size()); !r) return r;
  // The string goes out through c_str(), so everything after an embedded NUL would be cut off
  // silently.
  if (text.find('\0') != std::string::npos) return CoreError::network("text message contains a NUL character");
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &err)) {
    std::string m = err && err->message ? err->message : "send failed";
    if (err) g_error_free(err);
    return CoreError::network(m);
  }
  return {};
}

Result<void> GstRtcDataChannel::send_binary(std::span<const uint8_t> data) {
  if (auto r = check_sendable(data.size()); !r) return r;
  // g_bytes_new copies the span, so the GBytes can be unreffed as soon as the send returns.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &err);
  g_bytes_unref(bytes);
  if (!ok) {
    std::string m = err && err->message ? err->message : "send failed";
    if (err) g_error_free(err);
    return CoreError::network(m);
  }
  return {};
}

uint64_t GstRtcDataChannel::buffered_amount() const {
  guint64 v = 0;
  g_object_get(channel_, "buffered-amount", &v, nullptr);
  return v;
}

// Once the connection is gone this does nothing; otherwise it asks webrtcbin to close the channel.
void GstRtcDataChannel::close() {
  {
    std::lock_guard g(mutex_);
    if (connection_closed_) return;
  }
  gst_webrtc_data_channel_close(channel_);
}

void GstRtcDataChannel::on_open(std::function<void()> handler) {
  std::lock_guard g(mutex_);
  on_open_ = std::move(handler);
}

void GstRtcDataChannel::on_message(std::function<void(Message)> handler) {
  std::lock_guard g(mutex_);
  on_message_ = std::move(handler);
}

void GstRtcDataChannel::on_close(std::function<void()> handler) {
  std::lock_guard g(mutex_);
  on_close_ = std::move(handler);
}

}  // namespace zvr::webrtc
