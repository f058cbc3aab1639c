/*
 * Reads list paging from the query string and turns a stored user row into the answer shape. The
 * JSON object is built from the typed record, so both carry the same fields.
 */
#include "api/platform/common.h"

#include "api/kit/params.h"
#include "api/server.h"
#include "store/store.h"

namespace vostrel::api::platform {

std::pair<int32_t, int32_t> Window(const http::Request& r, int32_t def, int32_t max) {
  int64_t limit = kit::AtoiDefault(r.Query("limit"), def);
  int64_t offset = kit::AtoiDefault(r.Query("offset"), 0);
  // An oversized limit falls back to def, not to max: with def 100 and max 500, 501 gives 100.
  if (limit < 1 || limit > max) limit = def;
  if (offset < 0) offset = 0;
  if (offset > INT32_MAX) offset = INT32_MAX;
  return {static_cast<int32_t>(limit), static_cast<int32_t>(offset)};
}

}  // namespace vostrel::api::platform

namespace vostrel::api::platform {
answers::PlatformUser PlatformUserAnswer(const store::PlatformUserRow& u) {
  return answers::FromRow<answers::PlatformUser>(u);
}

wire::Json PlatformUserJSON(const store::PlatformUserRow& u) {
  // An object of the record's fields, for the pages that add keys of their own.
  auto rec = PlatformUserAnswer(u);
  wire::Json out = wire::Json::Object();
  constexpr auto names = answers::PlatformUser::FieldNames();
  std::size_t i = 0;
  // The comma fold runs left to right, so names[i++] matches its field only while FieldNames and
  // Introspect share one order.
  std::apply([&](const auto&... f) { (out.add(std::string(names[i++]), wire::Json::Of(f)), ...); }, rec.Introspect());
  return out;
}
}  // namespace vostrel::api::platform
