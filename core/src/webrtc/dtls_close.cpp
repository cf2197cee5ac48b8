#include "webrtc/dtls_close.h"

#include <gst/gst.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace zvr::webrtc {

namespace {

// DTLS record content type of an alert; the record header stays in the clear.
constexpr guint8 kAlertRecord = 21;
// dtlsenc's "connection-state" value for an established session.
constexpr gint kDtlsConnected = 4;

struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  int left = 0;
};

// One per encoder: counts its first alert record once.
struct Watch {
  std::shared_ptr<Pending> pending;
  bool seen = false;  // only touched on the encoder's source thread
};

GstPadProbeReturn on_outgoing(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  guint8 type = 0;
  if (watch->seen || !buffer || gst_buffer_extract(buffer, 0, &type, 1) != 1 || type != kAlertRecord) {
    return GST_PAD_PROBE_OK;
  }
  watch->seen = true;
  {
    std::lock_guard g(watch->pending->mutex);
    --watch->pending->left;
  }
  watch->pending->cv.notify_all();
  return GST_PAD_PROBE_OK;
}

// A dtlsenc with an established session and an input (only one that carries data has one).
bool is_connected_encoder(GstElement* e) {
  GstElementFactory* factory = gst_element_get_factory(e);
  if (!factory || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "dtlsenc") != 0) return false;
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
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin));
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        if (is_connected_encoder(e)) out.push_back(GST_ELEMENT(gst_object_ref(e)));
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        for (GstElement* e : out) gst_object_unref(e);
        out.clear();
        gst_iterator_resync(it);
        break;
      default: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

void end_input(GstElement* encoder) {
  GstIterator* it = gst_element_iterate_sink_pads(encoder);
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_eos());
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
      default: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace

int send_dtls_close_notify(GstElement* webrtcbin, std::chrono::milliseconds bound) {
  std::vector<GstElement*> encoders = connected_encoders(webrtcbin);
  if (encoders.empty()) return 0;
  auto pending = std::make_shared<Pending>();
  pending->left = static_cast<int>(encoders.size());
  std::vector<std::pair<GstPad*, gulong>> probes;
  for (GstElement* e : encoders) {
    GstPad* src = gst_element_get_static_pad(e, "src");
    if (!src) continue;
    gulong id = gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, on_outgoing, new Watch{pending},
                                  [](gpointer p) { delete static_cast<Watch*>(p); });
    probes.emplace_back(src, id);
  }
  for (GstElement* e : encoders) end_input(e);
  int left;
  {
    std::unique_lock lock(pending->mutex);
    pending->cv.wait_for(lock, bound, [&] { return pending->left <= 0; });
    left = pending->left;
  }
  for (auto& [pad, id] : probes) {
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
  }
  for (GstElement* e : encoders) gst_object_unref(e);
  return static_cast<int>(encoders.size()) - left;
}

}  // namespace zvr::webrtc
