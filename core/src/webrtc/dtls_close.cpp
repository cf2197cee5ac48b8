#include "webrtc/dtls_close.h"

#include <gst/gst.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "webrtc/gst_iterate.h"

namespace zvr::webrtc {

namespace {

// DTLS record content type of an alert; the record header stays in the clear.
constexpr guint8 kAlertRecord = 21;
// dtlsenc's "connection-state" value for an established session.
constexpr gint kDtlsConnected = 4;
// Pauses before each copy of the alert.
constexpr std::chrono::milliseconds kAlertRepeats[] = {std::chrono::milliseconds(20), std::chrono::milliseconds(40)};

struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  int left = 0;
  void done() {
    {
      std::lock_guard g(mutex);
      --left;
    }
    cv.notify_all();
  }
  // Waits until every one is done or `deadline` passes; returns how many are done.
  int wait(int of, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    cv.wait_until(lock, deadline, [&] { return left <= 0; });
    return of - left;
  }
};

// One per encoder: keeps its first alert record once.
struct Watch {
  std::shared_ptr<Pending> pending;
  std::mutex mutex;
  GstBuffer* alert = nullptr;
  ~Watch() {
    if (alert) gst_buffer_unref(alert);
  }
};

GstPadProbeReturn on_outgoing(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Watch* watch = static_cast<std::shared_ptr<Watch>*>(data)->get();
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  guint8 type = 0;
  if (!buffer || gst_buffer_extract(buffer, 0, &type, 1) != 1 || type != kAlertRecord) return GST_PAD_PROBE_OK;
  {
    std::lock_guard g(watch->mutex);
    if (watch->alert) return GST_PAD_PROBE_OK;
    watch->alert = gst_buffer_ref(buffer);
  }
  watch->pending->done();
  return GST_PAD_PROBE_OK;
}

// Called once the pad pushes nothing: at once when it is idle, else when its push returns.
GstPadProbeReturn on_idle(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<Pending>*>(data))->done();
  return GST_PAD_PROBE_REMOVE;
}

// A dtlsenc with an established session and an input (only one that carries data has one).
bool is_connected_encoder(GstElement* e) {
  if (!made_by(e, "dtlsenc")) return false;
  GST_OBJECT_LOCK(e);
  const bool has_input = e->numsinkpads > 0;
  GST_OBJECT_UNLOCK(e);
  if (!has_input) return false;
  gint state = 0;
  g_object_get(e, "connection-state", &state, nullptr);
  return state == kDtlsConnected;
}

std::vector<GstElement*> connected_encoders(GstElement* webrtcbin) {
  std::vector<GstElement*> out;
  for_each_item(
      gst_bin_iterate_recurse(GST_BIN(webrtcbin)),
      [&](GObject* item) {
        auto* e = GST_ELEMENT(item);
        if (is_connected_encoder(e)) out.push_back(GST_ELEMENT(gst_object_ref(e)));
        return true;
      },
      [&] {
        for (GstElement* e : out) gst_object_unref(e);
        out.clear();
      });
  return out;
}

void end_input(GstElement* encoder) {
  for_each_item(
      gst_element_iterate_sink_pads(encoder),
      [](GObject* pad) {
        gst_pad_send_event(GST_PAD(pad), gst_event_new_eos());
        return true;
      },
      [] {});
}

}  // namespace

int send_dtls_close_notify(GstElement* webrtcbin, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<GstElement*> encoders = connected_encoders(webrtcbin);
  if (encoders.empty()) return 0;
  auto pending = std::make_shared<Pending>();
  pending->left = static_cast<int>(encoders.size());
  struct Out {
    GstPad* src;
    gulong probe;
    std::shared_ptr<Watch> watch;
  };
  std::vector<Out> outs;
  for (GstElement* e : encoders) {
    GstPad* src = gst_element_get_static_pad(e, "src");
    if (!src) {
      pending->done();
      continue;
    }
    auto watch = std::make_shared<Watch>();
    watch->pending = pending;
    gulong id = gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_outgoing, new std::shared_ptr<Watch>(watch),
                                  [](gpointer p) { delete static_cast<std::shared_ptr<Watch>*>(p); });
    outs.push_back({src, id, std::move(watch)});
  }
  for (GstElement* e : encoders) end_input(e);
  pending->wait(static_cast<int>(encoders.size()), deadline);
  for (auto& o : outs) gst_pad_remove_probe(o.src, o.probe);

  // The probe sees the alert on its way out, before the ICE sink has written it: stopping the
  // pipeline now would flush it from the sink. It has left once its push has returned.
  std::vector<std::pair<GstPad*, GstBuffer*>> sent;
  for (auto& o : outs) {
    std::lock_guard g(o.watch->mutex);
    if (o.watch->alert) sent.emplace_back(o.src, gst_buffer_ref(o.watch->alert));
  }
  auto idle = std::make_shared<Pending>();
  idle->left = static_cast<int>(sent.size());
  for (auto& [src, alert] : sent) {
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_IDLE, on_idle, new std::shared_ptr<Pending>(idle),
                      [](gpointer p) { delete static_cast<std::shared_ptr<Pending>*>(p); });
  }
  const int left_in_time = idle->wait(static_cast<int>(sent.size()), deadline);

  // DTLS never sends an alert again, and a datagram may be lost (a peer too busy to read its
  // socket drops what overflows it): copies follow. The peer takes the first that arrives and
  // drops the others as replays. The encoder has nothing left to send after its alert, so its
  // pad is free for them.
  if (left_in_time == static_cast<int>(sent.size())) {
    for (auto pause : kAlertRepeats) {
      std::this_thread::sleep_for(pause);
      for (auto& [src, alert] : sent) (void)gst_pad_push(src, gst_buffer_ref(alert));
    }
  }
  for (auto& [src, alert] : sent) gst_buffer_unref(alert);
  for (auto& o : outs) gst_object_unref(o.src);
  for (GstElement* e : encoders) gst_object_unref(e);
  return left_in_time;
}

}  // namespace zvr::webrtc
