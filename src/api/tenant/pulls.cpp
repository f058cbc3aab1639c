/*
 * Serves two routes that import assets by link, one link or a batch per request. Both handlers
 * resolve the tenant, spend from the shared limiter through Allow, and run the import through
 * ingest_ inside the request, by the Drive path or the plain URL path depending on the link. An
 * imported asset may then be placed in a folder, and an audit row and a 202 follow. A single
 * import turns its failure into an HTTP status, while a batch reports failures item by item.
 */
#include "api/tenant/pulls.h"

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "ingest/ingest.h"
#include "plans/plans.h"
#include "ratelimit/ratelimit.h"
#include "safehttp/safehttp.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr size_t kBulkBodyCap = 262144;

struct PullRequest {
  std::string name;
  std::string url;
  std::string folder_id;
  VOSTREL_FIELDS(name, url, folder_id)
};
struct BulkPullRequest {
  std::vector<std::string> urls;
  std::string folder_id;
  VOSTREL_FIELDS(urls, folder_id)
};

// A message with every copy of the link shown without its credentials.
std::string WithoutLink(std::string msg, const std::string& link) {
  // An empty search text is found at every position, so the loop below would never end.
  if (link.empty()) return msg;
  const std::string shown = ingest::RedactUrl(link);
  // The search resumes behind the inserted text. When redaction changes nothing, shown equals
  // link, and resuming at the same p would find it again for ever.
  for (size_t p = 0; (p = msg.find(link, p)) != std::string::npos; p += shown.size())
    msg.replace(p, link.size(), shown);
  return msg;
}

// The reason a person is told when the guarded client refused the link's
// address (also behind a redirect); empty for other failures, whose texts
// name internals and stay in the log.
std::string RefusalReason(const Error& e) {
  if (e.is(safehttp::kBlocked))
    return "That address is not allowed: links to private, loopback or link-local addresses cannot be imported.";
  if (e.is(safehttp::kScheme)) return "The link leads to an address that is not http or https.";
  return "";
}

}  // namespace

void PullsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  routes.Handle("POST /v1/assets/pull", {g.User(), Guards::Role("member"), Guards::CSRF()},
                [this](ResponseWriter& w, Request& r) { Pull(w, r); });
  routes.Handle("POST /v1/assets/pull-bulk", {g.User(), Guards::Role("member"), Guards::CSRF()},
                [this](ResponseWriter& w, Request& r) { BulkPull(w, r); });
}

bool PullsGroup::Allow(Request& r, int64_t count, const Uuid& tenant) {
  // A null limiter lets everything through. Otherwise two budgets must both agree: 60 imports per
  // 60 seconds for the tenant, then 120 for the client address. The tenant is asked first, so a
  // refusal there returns before the address budget is consulted.
  if (!limiter_ || count < 1) return true;
  const Context& ctx = r.Context();
  if (!limiter_->AllowN(ctx, ratelimit::Key({"pull", "tenant", tenant.String()}), count, 60, std::chrono::seconds(60)))
    return false;
  return limiter_->AllowN(ctx, ratelimit::Key({"pull", "ip", kit::ClientIP(r)}), count, 120, std::chrono::seconds(60));
}

void PullsGroup::PlaceInFolder(const Context& ctx, const Uuid& tenant, const Uuid& asset, const Uuid& folder) {
  if (auto st = ingest_->SetAssetFolder(ctx, tenant, asset, folder); !st)
    log_.Warn("imported asset not placed in its folder", {{"tenant", tenant.String()},
                                                          {"asset_id", asset.String()},
                                                          {"folder_id", folder.String()},
                                                          {"err", st.error().message()}});
}

void PullsGroup::Pull(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  // Asked before the body is read, so a request with a malformed body still uses up one import.
  if (!Allow(r, 1, *tenant)) {
    w.Header().Set("Retry-After", "60");
    return kit::WriteError(w, 429, "too many imports, try again later");
  }
  PullRequest req;
  if (!kit::DecodeLeadingValue(r, kit::kBodyCap, req)) return kit::WriteError(w, 400, "invalid body");
  if (req.url.empty()) return kit::WriteError(w, 400, "url required");
  if (!safehttp::ValidateURL(req.url)) return kit::WriteError(w, 400, "url must be http or https");
  if (req.name.size() > kit::kMaxNameBytes) return kit::WriteError(w, 400, "name too long (at most 255 bytes)");
  // The import runs inside the request: it may outlast the usual answer
  // bound, and still ends when the client goes away.
  w.SetWriteDeadline(std::nullopt);
  const Context& ctx = r.Context();
  auto res = ingest::IsDriveURL(req.url) ? ingest_->PullFromDrive(ctx, req.name, req.url, *tenant)
                                         : ingest_->PullFromURL(ctx, req.name, req.url, *tenant);
  if (!res.err) {
    // Each kind tested here returns at once with its own status. What is left is logged with the
    // link redacted and answered as 502, with a reason only when RefusalReason finds one.
    const Error& e = res.err.error();
    if (e.is(plans::kQuotaExceeded)) return kit::WriteError(w, 402, "storage quota exceeded");
    if (e.is(ingest::kNoWritableStorage))
      return kit::WriteRawJSON(w, 503,
                               "{\"error\":\"no_writable_storage\",\"message\":\"no writable storage node available; "
                               "uploads to the parent server are disabled\"}");
    if (e.is(ingest::kStreamNotEnabled)) return kit::WriteError(w, 403, "stream_not_enabled");
    if (e.is(ingest::kDatabaseUnavailable)) {
      log_.Warn("asset pull failed: database unavailable", {{"tenant", tenant->String()}, {"err", e.message()}});
      return kit::WriteError(w, 503, "the database is unavailable; try again shortly");
    }
    if (e.is(ingest::kNoVideo))
      return kit::WriteError(w, 422, "the file has no video stream; only video can be streamed");
    log_.Warn("asset pull failed", {{"tenant", tenant->String()},
                                    {"url", ingest::RedactUrl(req.url)},
                                    {"err", WithoutLink(e.message(), req.url)}});
    if (auto why = RefusalReason(e); !why.empty())
      return kit::WriteJSON(w, 502, answers::PullRefused{"pull failed", why});
    return kit::WriteError(w, 502, "pull failed");
  }
  // A blank folder_id means no folder. Text that is no UUID is passed over as well: the asset is
  // already imported, and the answer stays 202.
  if (!kit::TrimSpace(req.folder_id).empty()) {
    if (auto folder = kit::OptionalUuid(req.folder_id)) PlaceInFolder(ctx, *tenant, res.asset, *folder);
  }
  // The link may carry credentials (user information, signed query): the audit row keeps neither.
  kit::AuditTenant(audit_, r, "asset.pull", res.asset.String(), wire::Json::Map({{"url", ingest::RedactUrl(req.url)}}));
  kit::WriteJSON(w, 202, answers::PullQueued{res.asset});
}

void PullsGroup::BulkPull(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  BulkPullRequest req;
  if (!kit::DecodeLeadingValue(r, kBulkBodyCap, req)) return kit::WriteError(w, 400, "invalid body");
  if (req.urls.empty()) return kit::WriteError(w, 400, "urls required");
  if (req.urls.size() > 100) return kit::WriteError(w, 400, "at most 100 urls per batch");
  // The charge is the length of the list, which is why the body is decoded before the limiter is
  // asked, unlike in Pull. Blank entries and links that fail later are charged too.
  if (!Allow(r, static_cast<int64_t>(req.urls.size()), *tenant)) {
    w.Header().Set("Retry-After", "60");
    return kit::WriteError(w, 429, "too many imports, try again later");
  }
  // Parsed once for the whole batch. An id that does not parse leaves the imports without a folder
  // and raises no error.
  auto folder = kit::OptionalUuid(req.folder_id);
  const bool want_folder = !kit::TrimSpace(req.folder_id).empty();
  w.SetWriteDeadline(std::nullopt);
  const Context& ctx = r.Context();
  answers::BulkPull out;
  // Links are imported one after another, and a failed one only marks its own item, so the rest
  // still run. Results keep the request order, with blank entries left out.
  for (const auto& raw : req.urls) {
    std::string url = kit::TrimSpace(raw);
    if (url.empty()) continue;
    answers::BulkPullItem item{.url = url};
    if (!safehttp::ValidateURL(url)) {
      item.error = "url must be http or https";
      out.results.push_back(std::move(item));
      continue;
    }
    auto res = ingest::IsDriveURL(url) ? ingest_->PullFromDrive(ctx, "", url, *tenant)
                                       : ingest_->PullFromURL(ctx, "", url, *tenant);
    if (res.err) {
      if (want_folder && folder) PlaceInFolder(ctx, *tenant, res.asset, *folder);
      item.asset_id = res.asset;
      ++out.queued;
    } else {
      const Error& e = res.err.error();
      if (e.is(plans::kQuotaExceeded)) {
        item.error = "storage quota exceeded";
      } else if (e.is(ingest::kStreamNotEnabled)) {
        item.error = "stream_not_enabled";
      } else if (e.is(ingest::kNoWritableStorage)) {
        item.error = "no writable storage";
      } else if (e.is(ingest::kDatabaseUnavailable)) {
        item.error = "database unavailable";
      } else if (e.is(ingest::kNoVideo)) {
        item.error = "the file has no video stream";
      } else {
        log_.Warn(
            "bulk pull item failed",
            {{"tenant", tenant->String()}, {"url", ingest::RedactUrl(url)}, {"err", WithoutLink(e.message(), url)}});
        item.error = "pull failed";
      }
    }
    out.results.push_back(std::move(item));
  }
  // total is the submitted length, blanks included. Of 5 entries with 1 blank and 1 refused,
  // results holds 4 items, queued is 3 and total is 5.
  kit::AuditTenant(audit_, r, "asset.pull_bulk", "",
                   wire::Json::Map({{"queued", out.queued}, {"total", static_cast<int64_t>(req.urls.size())}}));
  // The status is 202 even when no item was queued, so callers must read each item's error.
  kit::WriteJSON(w, 202, out);
}

}  // namespace vostrel::api
