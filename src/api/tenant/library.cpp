/*
 * Serves one list of a tenant's assets as JSON. The single guarded route resolves the tenant,
 * turns the query string into store parameters, and runs one query inside a tenant-scoped read.
 * Each row is then mapped to an answer item whose transcode state and summary depend on the row. A
 * failed read yields a 500 and no partial list.
 */
#include "api/tenant/library.h"

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

answers::LibraryItem LibraryItemJSON(const store::ListLibraryRow& row) {
  answers::LibraryItem m{.asset_type = row.asset_type,
                         .content_type = row.content_type,
                         .created_at = row.created_at,
                         .enabled = row.enabled,
                         .folder_id = row.folder_id,
                         .id = row.id,
                         .name = row.name,
                         .size_bytes = row.size_bytes,
                         .slug = row.slug};
  // Existing output outranks the last job: an asset with output whose later job failed still shows
  // "transcoded". Without output, "queued" and "running" both show as "running", and other
  // statuses leave the state unset.
  if (row.has_output) {
    m.transcode_state = "transcoded";
  } else if (row.last_job_status) {
    const std::string& s = *row.last_job_status;
    if (s == "queued" || s == "running") m.transcode_state = "running";
    else if (s == "failed") m.transcode_state = "failed";
  }
  if (row.asset_type == "store") {
    m.summary.download_count = row.download_count;
    m.summary.view_count = row.view_count;
  } else if (row.asset_type == "stream") {
    m.summary.status = row.stream_status;
    m.summary.duration_secs = row.duration_secs;
  }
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
  // An unknown type, such as "video", is dropped rather than refused.
  p.type_filter = (type == "stream" || type == "store") ? type : "";
  p.folder_id = kit::OptionalUuid(r.Query("folder_id"));
  p.limit = limit;
  p.offset = offset;
  // Only the exact value "0" includes inactive assets; a missing parameter or "false" keeps the
  // filter on.
  p.active_only = r.Query("active") != "0";
  const Context& ctx = r.Context();
  answers::Library out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListLibrary(ctx, p));
    for (const auto& row : rows) out.items.push_back(LibraryItemJSON(row));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

}  // namespace vostrel::api
