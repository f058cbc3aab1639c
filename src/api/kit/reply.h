#pragma once
// Answers. Every API answer is JSON with a trailing newline.
#include <string>
#include <string_view>

#include "http/response.h"
#include "wire/json.h"

namespace vostrel::api::kit {

void WriteRawJSON(http::ResponseWriter& w, int status, std::string_view json);
// {"error": message}
void WriteError(http::ResponseWriter& w, int status, std::string_view message);
inline void WriteJSON(http::ResponseWriter& w, int status, const wire::Json& v) { WriteRawJSON(w, status, v.Dump()); }
// A field-described record (VOSTREL_FIELDS) or anything else wire::Marshal writes.
template <class T>
void WriteJSON(http::ResponseWriter& w, int status, const T& v) {
  WriteRawJSON(w, status, wire::Marshal(v));
}
inline void WriteNoContent(http::ResponseWriter& w) { w.WriteHeader(204); }
// A JSON string literal of s, quotes included.
std::string JSONString(std::string_view s);
// For routes whose answers carry a token, key or secret: "Cache-Control:
// no-store", so that no browser or proxy keeps a copy.
http::Middleware NoStore();

}  // namespace vostrel::api::kit
