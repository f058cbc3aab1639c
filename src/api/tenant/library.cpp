#include "api/tenant/library.h"

#include "api/guards.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

wire::Json LibraryItemJSON(const store::ListLibraryRow& row) {
  wire::Json m = wire::Json::Map();
  m.add("id", row.id.String());
  m.add("asset_type", row.asset_type);
  m.add("name", row.name);
  m.add("slug", row.slug);
  m.add("enabled", row.enabled);
  m.add("created_at", wire::Json(row.created_at));
  if (row.size_bytes) m.add("size_bytes", *row.size_bytes);
  if (row.folder_id) m.add("folder_id", row.folder_id->String());
  if (row.content_type) m.add("content_type", *row.content_type);
  std::string state;
  if (row.has_output) {
    state = "transcoded";
  } else if (row.last_job_status) {
    const std::string& s = *row.last_job_status;
    if (s == "queued" || s == "running") state = "running";
    else if (s == "failed") state = "failed";
  }
  m.add("transcode_state", state);
  wire::Json summary = wire::Json::Map();
  if (row.asset_type == "store") {
    if (row.download_count) summary.add("download_count", *row.download_count);
    if (row.view_count) summary.add("view_count", *row.view_count);
  } else if (row.asset_type == "stream") {
    if (row.stream_status) summary.add("status", *row.stream_status);
    if (row.duration_secs) summary.add("duration_secs", *row.duration_secs);
  }
  m.add("summary", summary);
  return m;
}

}  // namespace

void LibraryGroup::Mount(Routes& routes) {
  routes.Handle("GET /v1/library", {routes.guards().User()}, [this](ResponseWriter& w, Request& r) { List(w, r); });
}

void LibraryGroup::List(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto [limit, offset] = kit::ListParams(r);
  store::ListLibraryParams p;
  p.tenant_id = *tenant;
  std::string type = r.Query("type");
  p.type_filter = (type == "stream" || type == "store") ? type : "";
  p.folder_id = kit::OptionalUuid(r.Query("folder_id"));
  p.limit = limit;
  p.offset = offset;
  p.active_only = r.Query("active") != "0";
  const Context& ctx = r.Context();
  wire::Json items = wire::Json::Array();
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListLibrary(ctx, p));
    for (const auto& row : rows) items.push(LibraryItemJSON(row));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, wire::Json::Map({{"items", items}}));
}

}  // namespace vostrel::api
