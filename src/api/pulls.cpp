/*
 * Serves two routes that import assets from links, one link at a time or a batch of up to 100.
 * Each handler resolves the tenant, spends rate-limit budget through allowPull and then runs the
 * pulls through deps_.Ingest while the client waits. Links can hold credentials, so the log lines
 * and the single pull's audit row carry them only in redacted form. A failed single pull turns
 * into an HTTP error status, while a failure inside a batch is reported in that link's result
 * entry and the batch goes on.
 */
#include "api/medialib.h"
#include "ingest/ingest.h"
#include "plans/plans.h"
#include "ratelimit/ratelimit.h"
#include "safehttp/safehttp.h"
#include "store/store.h"

namespace vostrel::api {

using namespace medialib;

namespace {

// A blank folder_id leaves the asset where the import put it; only url is required.
struct PullRequest {
  std::string name;
  std::string url;
  std::string folder_id;
  VOSTREL_FIELDS(name, url, folder_id)
};
// Carries no names: each pull of a batch is started with an empty one.
struct BulkPullRequest {
  std::vector<std::string> urls;
  std::string folder_id;
  VOSTREL_FIELDS(urls, folder_id)
};

// A message with every copy of the link shown without its credentials.
std::string withoutLink(std::string msg, const std::string& link) {
  // An empty link would match at every position of the message.
  if (link.empty()) return msg;
  const std::string shown = ingest::redactURL(link);
  // The search resumes after the inserted text. If the redacted form still contained the link, as
  // when there was nothing to redact, resuming at p would find the same place forever.
  for (size_t p = 0; (p = msg.find(link, p)) != std::string::npos; p += shown.size()) msg.replace(p, link.size(), shown);
  return msg;
}

}  // namespace

// Charges count imports to the tenant (60 per 60 seconds) and then to the client address (120 per
// 60 seconds); both must agree. A batch of 40 links thus asks for 40 of the tenant's 60. The
// address is not consulted once the tenant's limit has refused. With no limiter configured, or a
// count below 1, the answer is yes.
bool Server::allowPull(Request& r, int64_t count, const Uuid& tenant) {
  if (!deps_.RateLimiter || count < 1) return true;
  const Context& ctx = r.Context();
  if (!deps_.RateLimiter->AllowN(ctx, ratelimit::Key({"pull", "tenant", tenant.String()}), count, 60,
                                 std::chrono::seconds(60)))
    return false;
  return deps_.RateLimiter->AllowN(ctx, ratelimit::Key({"pull", "ip", clientIP(r)}), count, 120,
                                   std::chrono::seconds(60));
}

void Server::pullHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Ingest) return writeError(w, 503, "ingest not configured");
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  // Charged before the body is read, so a malformed request costs one import as well.
  if (!allowPull(r, 1, *tenant)) {
    w.Header().Set("Retry-After", "60");
    return writeError(w, 429, "too many imports, try again later");
  }
  PullRequest req;
  if (!decodeBody(r, k64KiB, req)) return writeError(w, 400, "invalid body");
  if (req.url.empty()) return writeError(w, 400, "url required");
  if (!safehttp::ValidateURL(req.url)) return writeError(w, 400, "url must be http or https");
  if (req.name.size() > kMaxNameBytes) return writeError(w, 400, "name too long (at most 255 bytes)");
  // The import runs inside the request: it may outlast the usual answer
  // bound, and still ends when the client goes away.
  w.SetWriteDeadline(std::nullopt);
  const Context& ctx = r.Context();
  auto res = ingest::IsDriveURL(req.url) ? deps_.Ingest->PullFromDrive(ctx, req.name, req.url, *tenant)
                                         : deps_.Ingest->PullFromURL(ctx, req.name, req.url, *tenant);
  // err is a status that tests true on success, so this branch is the failure path.
  if (!res.err) {
    const Error& e = res.err.error();
    if (isQuotaError(e)) return writeError(w, 402, "storage quota exceeded");
    if (e.is(ingest::kNoWritableStorage))
      return writeRawJSON(w, 503,
                          "{\"error\":\"no_writable_storage\",\"message\":\"no writable storage node available; "
                          "uploads to the parent server are disabled\"}");
    if (e.is(ingest::kStreamNotEnabled)) return writeError(w, 403, "stream_not_enabled");
    // The client gets only a generic 502; the detail goes to the log, where the error text may
    // quote the link and is therefore redacted too.
    logger_.Warn("asset pull failed", {{"tenant", tenant->String()},
                                       {"url", ingest::redactURL(req.url)},
                                       {"err", withoutLink(e.message(), req.url)}});
    return writeError(w, 502, "pull failed");
  }
  if (!trimSpace(req.folder_id).empty()) {
    // Filing is best effort: an unparsable folder_id or a failed move is ignored, and the import
    // still answers 202.
    auto folder = pgUUIDFromString(req.folder_id);
    if (folder) (void)deps_.Ingest->SetAssetFolder(ctx, *tenant, res.asset, *folder);
  }
  // The link may carry credentials (user information, signed query): the audit row keeps neither.
  wire::Json meta = wire::Json::Map({{"url", ingest::redactURL(req.url)}});
  auditTenant(r, "asset.pull", res.asset.String(), &meta);
  writeJSON(w, 202, wire::Json::Map({{"asset_id", res.asset.String()}}));
}

void Server::bulkPullHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Ingest) return writeError(w, 503, "ingest not configured");
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  BulkPullRequest req;
  if (!decodeBody(r, k256KiB, req)) return writeError(w, 400, "invalid body");
  if (req.urls.empty()) return writeError(w, 400, "urls required");
  if (req.urls.size() > 100) return writeError(w, 400, "at most 100 urls per batch");
  // The cost is the number of links, so the body has to be decoded first. Blank and invalid
  // entries are counted too.
  if (!allowPull(r, static_cast<int64_t>(req.urls.size()), *tenant)) {
    w.Header().Set("Retry-After", "60");
    return writeError(w, 429, "too many imports, try again later");
  }
  auto folder = pgUUIDFromString(req.folder_id);
  const bool want_folder = !trimSpace(req.folder_id).empty();
  // Up to 100 pulls run one after another inside this request, longer than a fixed write deadline
  // would allow.
  w.SetWriteDeadline(std::nullopt);
  const Context& ctx = r.Context();
  wire::Json results = wire::Json::Array();
  int64_t queued = 0;
  for (const auto& raw : req.urls) {
    std::string url = trimSpace(raw);
    // Blank entries leave no result, so results can be shorter than urls; clients should match
    // entries by url, not by position.
    if (url.empty()) continue;
    wire::Json item = wire::Json::Map({{"url", url}});
    if (!safehttp::ValidateURL(url)) {
      item.add("error", "url must be http or https");
      results.push(std::move(item));
      continue;
    }
    auto res = ingest::IsDriveURL(url) ? deps_.Ingest->PullFromDrive(ctx, "", url, *tenant)
                                       : deps_.Ingest->PullFromURL(ctx, "", url, *tenant);
    // True means the pull succeeded, the same convention as in pullHandler.
    if (res.err) {
      if (want_folder && folder) (void)deps_.Ingest->SetAssetFolder(ctx, *tenant, res.asset, *folder);
      item.add("asset_id", res.asset.String());
      ++queued;
    } else {
      const Error& e = res.err.error();
      if (isQuotaError(e)) {
        item.add("error", "storage quota exceeded");
      } else if (e.is(ingest::kStreamNotEnabled)) {
        item.add("error", "stream_not_enabled");
      } else if (e.is(ingest::kNoWritableStorage)) {
        item.add("error", "no writable storage");
      } else {
        logger_.Warn("bulk pull item failed", {{"tenant", tenant->String()},
                                               {"url", ingest::redactURL(url)},
                                               {"err", withoutLink(e.message(), url)}});
        item.add("error", "pull failed");
      }
    }
    results.push(std::move(item));
  }
  // The audit row holds counts and no links. For three entries of which one is blank and one
  // fails, queued is 1, total is 3 and results has two items. The answer is 202 even when queued
  // is 0.
  wire::Json meta = wire::Json::Map({{"queued", queued}, {"total", static_cast<int64_t>(req.urls.size())}});
  auditTenant(r, "asset.pull_bulk", "", &meta);
  writeJSON(w, 202, wire::Json::Map({{"queued", queued}, {"results", results}}));
}

void Server::mount_pulls() {
  if (!deps_.JWT) return;
  auto auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  std::vector<Middleware> change{auth, requireRole("member"), csrfMiddleware};
  handle("POST /v1/assets/pull", chain([this](ResponseWriter& w, Request& r) { pullHandler(w, r); }, change));
  handle("POST /v1/assets/pull-bulk", chain([this](ResponseWriter& w, Request& r) { bulkPullHandler(w, r); }, change));
}

}  // namespace vostrel::api
