// Walking a GStreamer iterator: the items one by one, started over when the collection changes
// under it (after `restart`, which drops what the first pass kept).
#pragma once

#include <gst/gst.h>

#include <cstring>

namespace zvr::webrtc {

// Calls `each(GObject*)` for every item of `it` (false from `each` stops the walk); frees `it`.
template <class Each, class Restart>
void for_each_item(GstIterator* it, Each&& each, Restart&& restart) {
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        done = !each(static_cast<GObject*>(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        restart();
        gst_iterator_resync(it);
        break;
      default: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// Whether `element` was made by the factory named `name` ("sctpenc", "dtlsenc", ...).
inline bool made_by(GstElement* element, const char* name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), name) == 0;
}

}  // namespace zvr::webrtc
