// Data channels: made here or announced by the peer, kept until the connection closes, and
// closed towards the peer before the transport stops.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/gst_iterate.h"
#include "webrtc/peer_connection_impl.h"

namespace zvr {

namespace asio = boost::asio;
using webrtc::GstRtcDataChannel;

namespace {

// How long a close waits for the peer to acknowledge its channels' closes: a live peer answers
// within a round trip, a vanished one never does.
constexpr auto kChannelCloseLimit = std::chrono::milliseconds(1500);
// A peer that has sent nothing for seconds is most likely gone: its closes still go out (it may be
// back), but the session's end does not wait long for its answer.
constexpr auto kSilentPeerCloseLimit = std::chrono::milliseconds(250);
constexpr auto kTransportGrace = std::chrono::milliseconds(100);

void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  webrtc::with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    if (!pc.closed.load()) pc.add_remote_channel(ch);
  });
}

}  // namespace

void RTCPeerConnection::Impl::connect_channel_signals() {
  webrtc::connect_weak(webrtc, "on-data-channel", on_data_channel_cb, shared_from_this());
}

void RTCPeerConnection::Impl::add_remote_channel(GstWebRTCDataChannel* ch) {
  auto dc = GstRtcDataChannel::make(ch, executor);
  dc->connect();
  {
    std::lock_guard g(mutex);
    channels.push_back(dc);
    ++remote_channels_open;
  }
  dc->when_closed([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->remote_channel_closed();
  });
  post([self = shared_from_this(), dc] {
    std::function<void(std::shared_ptr<RTCDataChannel>)> h;
    {
      std::lock_guard g(self->mutex);
      h = self->on_channel;
    }
    if (h) h(dc);
    dc->start();
  });
}

asio::awaitable<void> RTCPeerConnection::Impl::close_channels_at_peer() {
  if (!transport_up()) co_return;
  // Channels the peer has opened may still wait in webrtcbin's queue to be announced: a round
  // through that queue announces them first, so none is left open.
  if (auto flushed = co_await run_promise("get-stats", [&](GstPromise* p) { g_signal_emit_by_name(webrtc, "get-stats", nullptr, p); })) {
    gst_promise_unref(*flushed);
  }
  std::vector<std::shared_ptr<GstRtcDataChannel>> open;
  {
    std::lock_guard g(mutex);
    for (auto& c : channels) {
      if (c->transport_open()) open.push_back(c);
    }
  }
  if (open.empty()) co_return;
  auto [tx, rx] = util::make_oneshot<util::Unit>();
  struct Pending {
    std::atomic<size_t> left;
    util::OneShotSender<util::Unit> done;
  };
  auto pending = std::make_shared<Pending>(open.size(), std::move(tx));
  for (auto& c : open) {
    c->when_closed([pending] {
      if (pending->left.fetch_sub(1) == 1) pending->done.send(util::Unit{});
    });
    c->close();
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           peer_silent.load() ? kSilentPeerCloseLimit : kChannelCloseLimit);
  auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
  if (r.index() != 0) co_return;  // the peer did not answer: nothing more to wait for
  // Both sides have closed; the last acknowledgements of the peer's resets are still on their
  // way out. Without them the peer's channels stay "closing" until its ICE checks fail.
  timer.expires_after(kTransportGrace);
  co_await timer.async_wait(asio::use_awaitable);
}

void RTCPeerConnection::Impl::remote_channel_closed() {
  {
    std::lock_guard g(mutex);
    if (remote_channels_open == 0 || --remote_channels_open > 0) return;
  }
  report_peer_closed("every data channel it opened has closed");
}

void RTCPeerConnection::Impl::release_channels() {
  std::vector<std::shared_ptr<GstRtcDataChannel>> gone;
  {
    std::lock_guard g(mutex);
    gone.swap(channels);
  }
  for (auto& c : gone) c->connection_closed();
}

Result<std::shared_ptr<RTCDataChannel>> RTCPeerConnection::create_data_channel(const std::string& label,
                                                                               DataChannelInit init) {
  if (impl_->closed.load()) return CoreError::network("peer connection is closed");
  if (label.empty() || webrtc::has_control(label)) return CoreError::network("invalid data-channel label");
  GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                         init.ordered ? TRUE : FALSE, nullptr);
  if (init.max_packet_life_time) gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, *init.max_packet_life_time, nullptr);
  if (init.max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, *init.max_retransmits, nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), opts, &ch);
  gst_structure_free(opts);
  if (!ch) return CoreError::network("webrtcbin could not create data channel \"" + label + "\"");
  auto dc = GstRtcDataChannel::make(ch, impl_->executor);
  gst_object_unref(ch);
  dc->connect();
  dc->start();
  std::lock_guard g(impl_->mutex);
  impl_->channels.push_back(dc);
  return std::shared_ptr<RTCDataChannel>(dc);
}

std::optional<uint64_t> RTCPeerConnection::bytes_taken_by_transport(const RTCDataChannel& channel) const {
  auto impl = impl_;
  if (impl->torn_down.load() || !impl->webrtc) return std::nullopt;
  std::shared_ptr<GstRtcDataChannel> own;
  {
    std::lock_guard g(impl->mutex);
    for (auto& c : impl->channels) {
      if (c.get() == &channel) own = c;
    }
  }
  if (!own) return std::nullopt;
  const int stream = own->stream_id();
  if (stream < 0) return std::nullopt;
  // webrtcbin's SCTP encoder counts what the association took, per stream.
  GstElement* encoder = nullptr;
  webrtc::for_each_item(
      gst_bin_iterate_recurse(GST_BIN(impl->webrtc)),
      [&](GObject* item) {
        if (webrtc::made_by(GST_ELEMENT(item), "sctpenc")) encoder = GST_ELEMENT(gst_object_ref(item));
        return encoder == nullptr;
      },
      [] {});
  if (!encoder) return std::nullopt;
  guint64 sent = 0;
  g_signal_emit_by_name(encoder, "bytes-sent", static_cast<guint>(stream), &sent);
  gst_object_unref(encoder);
  return sent;
}

std::vector<std::shared_ptr<RTCDataChannel>> RTCPeerConnection::data_channels() const {
  std::lock_guard g(impl_->mutex);
  return {impl_->channels.begin(), impl_->channels.end()};
}

void RTCPeerConnection::on_data_channel(std::function<void(std::shared_ptr<RTCDataChannel>)> handler) {
  std::lock_guard g(impl_->mutex);
  impl_->on_channel = std::move(handler);
}

}  // namespace zvr
