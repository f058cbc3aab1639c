/*
 * Carries JSON text through unparsed; empty text is written as null, because writing nothing would
 * leave invalid JSON.
 */
#include "store/codec.h"
#include "wire/json.h"

namespace vostrel::store {
void AppendJSON(std::string& out, const RawJSON& v) {
  if (v.data.empty()) {
    out += "null";
    return;
  }
  wire::detail::AppendRaw(out, v.data);
}
Status AssignJSON(RawJSON& out, std::string_view json_text) {
  out.data.assign(json_text);
  return Ok();
}
}  // namespace vostrel::store
