#include "webrtc/peer_connection.h"

// The connection's life: creation, states, and the close that stops it off webrtcbin's threads.
// Its other concerns are in the peer_connection_*.cpp files beside this one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "debug_log.h"
#include "webrtc/dtls_close.h"
#include "webrtc/ice_log.h"
#include "webrtc/peer_connection_impl.h"

namespace zvr {

namespace asio = boost::asio;

const char* state_name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "New";
    case PeerConnectionState::Connecting: return "Connecting";
    case PeerConnectionState::Connected: return "Connected";
    case PeerConnectionState::Disconnected: return "Disconnected";
    case PeerConnectionState::Failed: return "Failed";
    case PeerConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

const char* state_name(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::Unspecified: return "Unspecified";
    case IceConnectionState::New: return "New";
    case IceConnectionState::Checking: return "Checking";
    case IceConnectionState::Connected: return "Connected";
    case IceConnectionState::Completed: return "Completed";
    case IceConnectionState::Disconnected: return "Disconnected";
    case IceConnectionState::Failed: return "Failed";
    case IceConnectionState::Closed: return "Closed";
  }
  return "Unspecified";
}

const char* page_state_name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "Unspecified";
}

Result<void> prepare_webrtc_stack() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = std::string("GStreamer init failed: ") + (err && err->message ? err->message : "unknown");
      if (err) g_error_free(err);
      return;
    }
    webrtc::install_ice_log_handler();
    for (const char* f : {"webrtcbin", "appsrc", "rtph264pay", "rtpopuspay", "capsfilter", "dtlsdec"}) {
      GstElementFactory* fac = gst_element_factory_find(f);
      if (!fac) {
        failure = std::string("GStreamer element missing: ") + f;
        return;
      }
      gst_object_unref(fac);
    }
    // The DTLS certificate is made by the first dtlsdec and cached for the process: keep one.
    static GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
    if (dtls) gst_object_ref_sink(dtls);
  });
  if (!failure.empty()) return CoreError::network(failure);
  return {};
}

namespace {

// How long a close waits at most for the DTLS close_notify to leave. It goes out as soon as the
// encoder takes the end of its input, usually within milliseconds; a loaded host may need far
// longer, and a transport left open keeps the peer "connected" until its consent checks fail.
constexpr auto kDtlsCloseLimit = std::chrono::milliseconds(2000);

PeerConnectionState map_pc(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

void on_pc_state_cb(GstElement* webrtc, GParamSpec*, gpointer data) {
  webrtc::with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    // close() reports "closed" itself; a connection we declared failed reports no more.
    if (pc.closed.load() || pc.judged_failed.load()) return;
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &st, nullptr);
    pc.report_pc_state(map_pc(st));
  });
}

void on_sctp_state_cb(GstWebRTCSCTPTransport* t, GParamSpec*, gpointer data) {
  webrtc::with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    GstWebRTCSCTPTransportState st = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
    g_object_get(t, "state", &st, nullptr);
    if (st == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) pc.report_peer_transport_closed("its SCTP association closed");
  });
}

void on_dtls_state_cb(GstWebRTCDTLSTransport* t, GParamSpec*, gpointer data) {
  webrtc::with_impl(data, [&](RTCPeerConnection::Impl& pc) {
    GstWebRTCDTLSTransportState st = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(t, "state", &st, nullptr);
    if (st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) pc.report_peer_transport_closed("its DTLS transport closed");
  });
}

bool is_sctp_encoder(GstObject* src) {
  if (!src || !GST_IS_ELEMENT(src)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(src));
  return factory && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0;
}

GstBusSyncReply bus_cb(GstBus*, GstMessage* msg, gpointer data) {
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
      GError* err = nullptr;
      gchar* dbg = nullptr;
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) gst_message_parse_error(msg, &err, &dbg);
      else gst_message_parse_warning(msg, &err, &dbg);
      // Once the connection is closing, a peer that has gone refuses what is still sent to it
      // ("Could not write to resource"): the expected end of a session, not a fault to report.
      auto self = static_cast<webrtc::WeakImpl*>(data)->lock();
      const bool closing = !self || self->closed.load();
      const bool resource = err && err->domain == GST_RESOURCE_ERROR;
      // The SCTP encoder reports its association in error ("Could not write to resource") once the
      // peer aborts it, as a closing page does just before its DTLS close_notify: the peer's end,
      // not a fault, and the association never recovers from it.
      const bool association_gone = resource && !closing && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR &&
                                    is_sctp_encoder(GST_MESSAGE_SRC(msg));
      if (association_gone) {
        // Every failure of the encoder's association ends its channels; what the encoder said goes
        // to the debug log, for the rare one that was not the peer's doing.
        std::string said = std::string(err->message ? err->message : "?") + " (" + (dbg ? dbg : "") + ")";
        std::replace(said.begin(), said.end(), '\n', ' ');
        log_to_file("WEBRTC", "SCTP encoder: " + said);
        self->report_peer_transport_closed("its SCTP association was aborted");
      }
      if ((closing && resource) || association_gone) {
        g_error_free(err);
        g_free(dbg);
        break;
      }
      std::fprintf(stderr, "[WebRTC] GStreamer %s from %s: %s\n",
                   GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR ? "error" : "warning", GST_OBJECT_NAME(msg->src),
                   err && err->message ? err->message : "?");
      if (err) g_error_free(err);
      g_free(dbg);
      break;
    }
    default: break;
  }
  // Nobody pops this bus: drop everything so it never grows. A dropped message belongs to the
  // handler: one left alive keeps its source, and with it the whole pipeline, for ever.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace

RTCPeerConnection::Impl::~Impl() {
  if (teardown_thread.joinable()) {
    if (teardown_thread.get_id() == std::this_thread::get_id()) teardown_thread.detach();
    else teardown_thread.join();
  }
  if (!pipeline) return;
  GstElement* p = pipeline;
  GstWebRTCICETransport* t = ice_transport;
  if (torn_down.load()) {
    if (t) gst_object_unref(t);
    gst_object_unref(p);
    return;
  }
  // Possibly on one of the pipeline's own threads: stop it from a thread of its own.
  std::thread([p, t] {
    gst_element_set_state(p, GST_STATE_NULL);
    if (t) gst_object_unref(t);
    gst_object_unref(p);
  }).detach();
}

bool RTCPeerConnection::Impl::transport_up() const {
  if (peer_transport_closed.load()) return false;
  const auto st = pc_state.load();
  return st == PeerConnectionState::Connected || st == PeerConnectionState::Disconnected || peer_silent.load();
}

void RTCPeerConnection::Impl::report_pc_state(PeerConnectionState s) {
  post([self = shared_from_this(), s] {
    if (self->pc_state.load() == s) return;
    self->pc_state.store(s);
    bool live = s == PeerConnectionState::Connected;
    if (live) {
      self->ever_connected.store(true);
      self->watch_peer_silence();
    }
    for (auto& t : self->tracks_copy()) {
      if (live) {
        t->set_live(true);
        // Start the picture with a key frame.
        if (t->kind() == GstSampleTrack::Kind::H264) t->request_keyframe();
      } else if (s == PeerConnectionState::Failed || s == PeerConnectionState::Closed) {
        t->set_live(false);
      }
    }
    std::function<void(PeerConnectionState)> h;
    {
      std::lock_guard g(self->mutex);
      h = self->on_pc_state;
    }
    if (h) h(s);
  });
}

void RTCPeerConnection::Impl::report_ice_state(IceConnectionState s) {
  post([self = shared_from_this(), s] {
    if (self->ice_state.load() == s) return;
    self->ice_state.store(s);
    std::function<void(IceConnectionState)> h;
    {
      std::lock_guard g(self->mutex);
      h = self->on_ice_state;
    }
    if (h) h(s);
  });
}

void RTCPeerConnection::Impl::drop_handlers() {
  decltype(on_candidate) a;
  decltype(on_pc_state) b;
  decltype(on_ice_state) c;
  decltype(on_channel) d;
  decltype(on_peer_closed) e;
  {
    std::lock_guard g(mutex);
    a.swap(on_candidate);
    b.swap(on_pc_state);
    c.swap(on_ice_state);
    d.swap(on_channel);
    e.swap(on_peer_closed);
  }
}

void RTCPeerConnection::Impl::report_peer_closed(const char* how) {
  if (closed.load()) return;
  post([self = shared_from_this(), how] {
    std::function<void()> h;
    {
      std::lock_guard g(self->mutex);
      if (self->closed.load() || self->peer_closed_reported) return;
      self->peer_closed_reported = true;
      h = self->on_peer_closed;
    }
    std::fprintf(stderr, "[WebRTC] the peer ended the connection: %s\n", how);
    if (h) h();
  });
}

void RTCPeerConnection::Impl::report_peer_transport_closed(const char* how) {
  if (closed.load()) return;
  peer_transport_closed.store(true);
  report_peer_closed(how);
}

void RTCPeerConnection::Impl::watch_peer_transport() {
  {
    std::lock_guard g(mutex);
    if (peer_transport_watched) return;
    peer_transport_watched = true;
  }
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return;
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  auto self = shared_from_this();
  webrtc::connect_weak(sctp, "notify::state", on_sctp_state_cb, self);
  gst_object_unref(sctp);
  if (dtls) {
    webrtc::connect_weak(dtls, "notify::state", on_dtls_state_cb, self);
    gst_object_unref(dtls);
  }
}

RTCPeerConnection::RTCPeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RTCPeerConnection::~RTCPeerConnection() { impl_->drop_handlers(); }

Result<std::shared_ptr<RTCPeerConnection>> RTCPeerConnection::create(asio::any_io_executor executor,
                                                                     asio::any_io_executor blocking,
                                                                     PeerConnectionConfig config) {
  if (auto r = prepare_webrtc_stack(); !r) return r.error();

  auto impl = std::make_shared<Impl>(executor, blocking);
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl->pipeline || !impl->webrtc) {
    if (impl->webrtc) gst_object_unref(gst_object_ref_sink(impl->webrtc));
    if (impl->pipeline) gst_object_unref(impl->pipeline);
    impl->pipeline = nullptr;
    impl->torn_down = true;
    return CoreError::network("cannot create webrtcbin");
  }
  gst_object_ref_sink(impl->pipeline);
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);  // the pipeline owns it
  impl->torn_down = true;  // nothing runs yet

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline));
  gst_bus_set_sync_handler(bus, bus_cb, new webrtc::WeakImpl(impl), [](gpointer data) { delete static_cast<webrtc::WeakImpl*>(data); });
  gst_object_unref(bus);

  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  impl->connect_limit = config.connect_limit;
  if (auto r = impl->configure_ice(config); !r) return r.error();
  impl->connect_ice_signals();
  webrtc::connect_weak(impl->webrtc, "notify::connection-state", on_pc_state_cb, impl);
  impl->connect_channel_signals();

  impl->torn_down = false;
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(impl->pipeline, GST_STATE_NULL);
    impl->torn_down = true;
    return CoreError::network("webrtcbin pipeline cannot start");
  }
  return std::shared_ptr<RTCPeerConnection>(new RTCPeerConnection(std::move(impl)));
}

asio::awaitable<Result<void>> RTCPeerConnection::close() {
  auto impl = impl_;
  if (impl->closed.exchange(true)) co_return Result<void>{};
  for (auto& t : impl->tracks_copy()) t->set_closed();
  // A peer that merely fell silent may still be there: it is told too.
  const bool live = impl->transport_up();
  if (live) {
    // The media stops first: frames still queued would go out while the channels close and stand
    // between the encoder's end of input and its close_notify.
    for (auto& t : impl->tracks_copy()) t->stop_media();
    co_await impl->close_channels_at_peer();
  }
  // Stopping waits for webrtcbin's threads, so it runs on a thread of its own: not on a runtime
  // thread, and not on the blocking pool, which long-running capture loops may fill. A live
  // transport is closed towards the peer first.
  // The thread holds no reference to the connection (it must never be the one to destroy it) and
  // is joined when the connection goes.
  auto [tx, rx] = util::make_oneshot<util::Unit>();
  impl->teardown_thread = std::thread([pipeline = impl->pipeline, bin = impl->webrtc, live, tx = std::move(tx)]() mutable {
    if (live) webrtc::send_dtls_close_notify(bin, kDtlsCloseLimit);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    tx.send(util::Unit{});
  });
  co_await rx.recv();
  impl->torn_down = true;
  impl->release_channels();
  // webrtcbin never reports these after a stop.
  impl->report_ice_state(IceConnectionState::Closed);
  impl->report_pc_state(PeerConnectionState::Closed);
  // The handlers usually hold this connection: release them after the last report. close()
  // returns once the handlers have seen "closed".
  auto [done_tx, done_rx] = util::make_oneshot<util::Unit>();
  impl->post([impl, done_tx = std::make_shared<util::OneShotSender<util::Unit>>(std::move(done_tx))] {
    // No timer of a closed connection may keep the runtime busy.
    if (impl->silence_timer) impl->silence_timer->cancel();
    if (impl->connect_timer) impl->connect_timer->cancel();
    impl->drop_handlers();
    done_tx->send(util::Unit{});
  });
  co_await done_rx.recv();
  co_return Result<void>{};
}

PeerConnectionState RTCPeerConnection::connection_state() const { return impl_->pc_state.load(); }

void RTCPeerConnection::on_peer_closed(std::function<void()> handler) {
  std::lock_guard g(impl_->mutex);
  impl_->on_peer_closed = std::move(handler);
}

void RTCPeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> handler) {
  std::lock_guard g(impl_->mutex);
  impl_->on_pc_state = std::move(handler);
}

}  // namespace zvr
