// Offers, answers and the promises webrtcbin answers them through. webrtcbin reports success for
// garbage and NULL answers: every step is checked here.
#include <gst/sdp/sdp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webrtc/peer_connection_impl.h"

namespace zvr {

namespace asio = boost::asio;

namespace {

// A promise answered on webrtcbin's thread, awaited on the runtime.
struct PromiseWait {
  util::OneShotSender<util::Unit> tx;
};

// Runs on whatever thread changes the promise: a reply, an interrupt or an expiry. It only wakes
// the waiter, and run_promise reads the result afterwards.
void promise_changed(GstPromise*, gpointer data) { static_cast<PromiseWait*>(data)->tx.send(util::Unit{}); }
// Deletes the PromiseWait only when the promise itself is freed, so the sender lives as long as
// anything that could still call promise_changed.
void promise_free(gpointer data) { delete static_cast<PromiseWait*>(data); }

// Applies a description with webrtcbin's set-remote/local-description and checks that it took:
// webrtcbin answers the promise the same whether it applied the description or not.
asio::awaitable<Result<void>> apply_description(RTCPeerConnection::Impl& impl, const SessionDescription& desc,
                                                bool remote) {
  const char* signal = remote ? "set-remote-description" : "set-local-description";
  GstSDPMessage* msg = nullptr;
  // The parsed message goes to the new session description, which takes ownership of it and frees
  // it together with d.
  gst_sdp_message_new_from_text(desc.sdp.c_str(), &msg);
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(
      desc.type == SessionDescription::Type::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  // emit runs synchronously inside run_promise before its first wait, so the captured d and signal
  // are still alive when webrtcbin receives them.
  auto r = co_await impl.run_promise(signal, [&](GstPromise* p) { g_signal_emit_by_name(impl.webrtc, signal, d, p); });
  gst_webrtc_session_description_free(d);
  if (!r) co_return r.error();
  // A set-description reply carries nothing to check, so the promise is dropped here and success
  // is judged by reading the description back.
  gst_promise_unref(*r);
  GstWebRTCSessionDescription* applied = nullptr;
  // g_object_get hands back a copy, or null when nothing was applied; a null here is the failure
  // the promise did not report.
  g_object_get(impl.webrtc, remote ? "remote-description" : "local-description", &applied, nullptr);
  if (!applied) co_return CoreError::network(std::string(signal) + " failed: the description was not applied");
  gst_webrtc_session_description_free(applied);
  co_return Result<void>{};
}

asio::awaitable<Result<SessionDescription>> make_description(RTCPeerConnection::Impl& impl, bool answer) {
  const char* action = answer ? "create-answer" : "create-offer";
  if (impl.closed.load()) co_return CoreError::network("peer connection is closed");
  // The options argument is null, so webrtcbin uses its defaults.
  auto r = co_await impl.run_promise(action, [&](GstPromise* p) { g_signal_emit_by_name(impl.webrtc, action, nullptr, p); });
  if (!r) co_return r.error();
  // From here PromisePtr unrefs the promise on every return path, the error ones included.
  webrtc::PromisePtr promise{*r};
  const GstStructure* reply = gst_promise_get_reply(promise.p);
  GstWebRTCSessionDescription* d = nullptr;
  // A missing reply or missing field leaves d null, so the check below catches it without
  // dereferencing anything.
  if (reply) gst_structure_get(reply, answer ? "answer" : "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  if (!d || !d->sdp) {
    if (d) gst_webrtc_session_description_free(d);
    co_return CoreError::network(std::string(action) + " gave no description");
  }
  gchar* text = gst_sdp_message_as_text(d->sdp);
  // A null text becomes an empty string, and parse_sdp below then decides whether it is usable.
  SessionDescription out{answer ? SessionDescription::Type::Answer : SessionDescription::Type::Offer, text ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(d);
  // The rewrite comes before validation, so the checked text is exactly what the caller receives.
  impl.rewrite_local_description(out.sdp);
  // The parsed info is only a check and is discarded; a description parse_sdp rejects fails the
  // whole call.
  auto info = webrtc::parse_sdp(out.sdp);
  if (!info) co_return CoreError::network(std::string(action) + " gave an unusable description: " + info.error().message());
  co_return out;
}

}  // namespace

// On success, the caller owns the returned promise reference and must unref it.
asio::awaitable<Result<GstPromise*>> RTCPeerConnection::Impl::run_promise(const char* what,
                                                                          std::function<void(GstPromise*)> emit) {
  auto [tx, rx] = util::make_oneshot<util::Unit>();
  auto* wait = new PromiseWait{std::move(tx)};
  // The promise now owns wait, and promise_free deletes it when the last reference goes, even
  // after this coroutine has ended.
  GstPromise* promise = gst_promise_new_with_change_func(promise_changed, wait, promise_free);
  emit(promise);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, webrtc::kPromiseTimeout);
  // The || operator cancels whichever operation loses; variant index 0 means the receive finished,
  // and 1 means the timer fired.
  auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) {
    // The interrupt makes a late reply from webrtcbin be ignored instead of reaching a waiter that
    // has already left.
    gst_promise_interrupt(promise);
    gst_promise_unref(promise);
    co_return CoreError::network(std::string(what) + " timed out");
  }
  // The change function has already fired, so this wait returns at once with the final result
  // instead of blocking.
  GstPromiseResult res = gst_promise_wait(promise);
  if (res != GST_PROMISE_RESULT_REPLIED) {
    gst_promise_unref(promise);
    co_return CoreError::network(std::string(what) + " was not answered");
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  // webrtcbin replies even on failure and puts a GError in an "error" field, so a REPLIED result
  // alone is not success.
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string m = std::string(what) + " failed: " + (err && err->message ? err->message : "unknown error");
    if (err) g_error_free(err);
    gst_promise_unref(promise);
    co_return CoreError::network(m);
  }
  co_return promise;
}

asio::awaitable<Result<void>> RTCPeerConnection::set_remote_description(SessionDescription desc) {
  // The coroutine keeps its own reference to Impl across every await below.
  auto impl = impl_;
  if (impl->closed.load()) co_return CoreError::network("peer connection is closed");
  auto info = webrtc::parse_sdp(desc.sdp);
  if (!info) co_return info.error();
  // Tracks are bound to an offer's m-lines before webrtcbin sees it, so a binding failure leaves
  // nothing applied.
  if (desc.type == SessionDescription::Type::Offer) {
    if (auto r = impl->bind_tracks(*info); !r) co_return r.error();
  }
  auto applied = co_await apply_description(*impl, desc, true);
  if (!applied) co_return applied.error();
  {
    std::lock_guard g(impl->mutex);
    // Stored only once webrtcbin has applied the description; add_ice_candidate resolves mids
    // against remote_media.
    impl->remote_media = info->media;
    impl->remote_sdp = desc.sdp;
  }
  if (desc.type == SessionDescription::Type::Offer) impl->configure_transceivers();
  co_return Result<void>{};
}

asio::awaitable<Result<SessionDescription>> RTCPeerConnection::create_answer() {
  auto impl = impl_;
  {
    std::lock_guard g(impl->mutex);
    // remote_sdp is set only by a successful set_remote_description, so this also rejects a call
    // made after a failed one.
    if (!impl->remote_sdp) co_return CoreError::network("create-answer needs the remote offer first");
  }
  co_return co_await make_description(*impl, true);
}

asio::awaitable<Result<SessionDescription>> RTCPeerConnection::create_offer() {
  auto impl = impl_;
  co_return co_await make_description(*impl, false);
}

asio::awaitable<Result<void>> RTCPeerConnection::set_local_description(SessionDescription desc) {
  auto impl = impl_;
  if (impl->closed.load()) co_return CoreError::network("peer connection is closed");
  auto info = webrtc::parse_sdp(desc.sdp);
  if (!info) co_return info.error();
  {
    // Candidates may be gathered before the promise is answered: know their mids already.
    std::lock_guard g(impl->mutex);
    impl->local_media = info->media;
  }
  auto applied = co_await apply_description(*impl, desc, false);
  if (!applied) co_return applied.error();
  {
    std::lock_guard g(impl->mutex);
    impl->local_sdp = desc.sdp;
  }
  // hook_ice_transport returns at once when it is already hooked, so renegotiating does not hook
  // the transport twice.
  impl->hook_ice_transport();
  impl->watch_peer_transport();
  if (desc.type == SessionDescription::Type::Answer) impl->watch_connect_deadline();
  co_return Result<void>{};
}

std::optional<std::string> RTCPeerConnection::local_description_sdp() const {
  std::lock_guard g(impl_->mutex);
  // Returns a copy made under the lock; it stays nullopt until set_local_description succeeds.
  return impl_->local_sdp;
}

std::optional<std::string> RTCPeerConnection::remote_description_sdp() const {
  std::lock_guard g(impl_->mutex);
  return impl_->remote_sdp;
}

}  // namespace zvr
