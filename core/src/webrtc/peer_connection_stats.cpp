// The statistics report: webrtcbin's get-stats structure as a list of JSON entries.
#include <cmath>

#include "webrtc/peer_connection_impl.h"

namespace zvr {

namespace asio = boost::asio;

namespace {

// Converts by fundamental type. Booleans and integers map directly. A NaN or infinite float or
// double becomes JSON null, since JSON has no such numbers, and so does a null string. An enum
// becomes its nick, or its raw integer when the class has no entry for it. A GstStructure becomes
// an object, recursing field by field. Every other type yields null.
nlohmann::json gvalue_to_json(const GValue* v) {
  GType t = G_VALUE_TYPE(v);
  switch (G_TYPE_FUNDAMENTAL(t)) {
    case G_TYPE_BOOLEAN: return g_value_get_boolean(v) != FALSE;
    case G_TYPE_INT: return g_value_get_int(v);
    case G_TYPE_UINT: return g_value_get_uint(v);
    case G_TYPE_INT64: return g_value_get_int64(v);
    case G_TYPE_UINT64: return g_value_get_uint64(v);
    case G_TYPE_LONG: return g_value_get_long(v);
    case G_TYPE_ULONG: return g_value_get_ulong(v);
    case G_TYPE_FLOAT: return std::isfinite(g_value_get_float(v)) ? nlohmann::json(g_value_get_float(v)) : nlohmann::json();
    case G_TYPE_DOUBLE:
      return std::isfinite(g_value_get_double(v)) ? nlohmann::json(g_value_get_double(v)) : nlohmann::json();
    case G_TYPE_STRING: {
      const char* s = g_value_get_string(v);
      return s ? nlohmann::json(s) : nlohmann::json();
    }
    case G_TYPE_ENUM: {
      // The class is referenced so that g_enum_get_value can look the value up; the nick is copied
      // into the JSON before the class is unreferenced.
      GEnumClass* cls = static_cast<GEnumClass*>(g_type_class_ref(t));
      GEnumValue* ev = g_enum_get_value(cls, g_value_get_enum(v));
      nlohmann::json out = ev ? nlohmann::json(ev->value_nick) : nlohmann::json(g_value_get_enum(v));
      g_type_class_unref(cls);
      return out;
    }
    default: break;
  }
  if (t == GST_TYPE_STRUCTURE) {
    nlohmann::json obj = nlohmann::json::object();
    const GstStructure* s = gst_value_get_structure(v);
    if (!s) return obj;
    gst_structure_foreach(
        s,
        [](GQuark field, const GValue* value, gpointer data) -> gboolean {
          (*static_cast<nlohmann::json*>(data))[g_quark_to_string(field)] = gvalue_to_json(value);
          return TRUE;
        },
        &obj);
    return obj;
  }
  return nullptr;
}

}  // namespace

// The reply is a structure whose fields are the stats ids, each holding a structure of values.
// Each becomes one array entry, with its field name added under "id". Fields that are not
// structures are skipped, and an absent reply gives an empty array.
asio::awaitable<Result<nlohmann::json>> RTCPeerConnection::get_stats() {
  auto impl = impl_;
  if (impl->closed.load()) co_return CoreError::network("peer connection is closed");
  auto r = co_await impl->run_promise("get-stats", [&](GstPromise* p) {
    g_signal_emit_by_name(impl->webrtc, "get-stats", nullptr, p);
  });
  if (!r) co_return r.error();
  // The reply structure belongs to the promise, so it is read and converted while promise is still
  // in scope.
  webrtc::PromisePtr promise{*r};
  nlohmann::json out = nlohmann::json::array();
  const GstStructure* reply = gst_promise_get_reply(promise.p);
  if (!reply) co_return out;
  gst_structure_foreach(
      reply,
      [](GQuark field, const GValue* value, gpointer data) -> gboolean {
        if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) return TRUE;
        nlohmann::json entry = gvalue_to_json(value);
        entry["id"] = g_quark_to_string(field);
        static_cast<nlohmann::json*>(data)->push_back(std::move(entry));
        return TRUE;
      },
      &out);
  co_return out;
}

}  // namespace zvr
