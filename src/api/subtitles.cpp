/*
 * Takes in WebVTT subtitles for an asset, lists them and deletes them. The bytes live in the
 * storage backend and a row in the store holds their key, so the two have to be kept in step by
 * order: upload writes the bytes before the row, and delete reads the key from the row before
 * removing it. Upload also checks size, format, asset and storage quota before anything is
 * written.
 */
#include <cctype>

#include "api/medialib.h"
#include "plans/plans.h"
#include "storage/backend.h"
#include "store/store.h"

namespace vostrel::api {

using namespace medialib;

namespace {
constexpr size_t kMaxSubtitleBytes = 5242880;  // 5 MiB

// Tests the signature only, not the cues that follow. One UTF-8 byte order mark is skipped first,
// then blanks and line breaks, so a mark, a newline and "WEBVTT" pass, while "webvtt" fails
// because case matters.
bool looksLikeWebVTT(std::string_view b) {
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xEF && static_cast<unsigned char>(b[1]) == 0xBB &&
      static_cast<unsigned char>(b[2]) == 0xBF)
    b.remove_prefix(3);
  while (!b.empty() && (b.front() == ' ' || b.front() == '\t' || b.front() == '\r' || b.front() == '\n'))
    b.remove_prefix(1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test that does not scan the body.
  return b.rfind("WEBVTT", 0) == 0;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which bytes above 127 can be as plain char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// Without a plan service there is no limit. The caller passes its own Queries, so the check runs
// within the caller's transaction.
Status Server::checkStorageQuota(const Context& ctx, const store::Queries& q, const Uuid& tenant, int64_t add) {
  if (!deps_.Plans) return Ok();
  return deps_.Plans->CheckStorage(ctx, q, tenant, add);
}

void Server::uploadSubtitleHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store || !deps_.Backend) return writeError(w, 503, "not configured");
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto asset = pathID(w, r);
  if (!asset) return;
  std::string lang = trimSpace(r.Query("lang"));
  // The limit of 12 is in bytes after trimming; the tag's form is not examined further.
  if (lang.empty() || lang.size() > 12) return writeError(w, 400, "lang query param required (BCP-47)");
  std::string label = trimSpace(r.Query("label"));
  // With no label the language stands in, so lang "pt-br" is labelled "PT-BR".
  if (label.empty()) label = upper(lang);

  std::string body;
  // Reading one byte past the limit tells a body of exactly 5242880 bytes, which is accepted, from
  // a longer one, which is not.
  if (!readBodyPrefix(r, kMaxSubtitleBytes + 1, body) || body.size() > kMaxSubtitleBytes)
    return writeError(w, 413, "subtitle too large");
  if (!looksLikeWebVTT(body)) return writeError(w, 400, "body must be a WebVTT file (starts with WEBVTT)");

  const Context& ctx = r.Context();
  // Kept apart from the transaction's own status, so that found speaks for the asset lookup and
  // quota for the plan check, each with its own answers.
  Status quota = Ok();
  auto found = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // Leaves the lambda when the asset lookup fails, so the quota is checked only for an asset
    // that was found.
    VOSTREL_TRY(outcome(q.GetAsset(ctx, {*asset, *tenant})));
    // Subtitle bytes count against the storage quota like any other upload.
    quota = checkStorageQuota(ctx, q, *tenant, static_cast<int64_t>(body.size()));
    return Ok();
  });
  if (!found) return writeError(w, 404, "asset not found");
  if (!quota && quota.error().is(plans::kQuotaExceeded)) return writeError(w, 402, "storage quota exceeded");
  if (!quota) return writeError(w, 500, "store failed");

  // The id is chosen here, not by the store, because the storage key contains it before the row
  // exists. A fresh id per upload also keeps a second file for the same language from overwriting
  // the first.
  Uuid id = Uuid::New();
  std::string key = "t/" + tenant->String() + "/assets/" + asset->String() + "/subs/" + id.String() + ".vtt";
  storage::StringReader reader(body);
  if (!deps_.Backend->Put(ctx, key, reader, static_cast<int64_t>(body.size()), "text/vtt"))
    return writeError(w, 500, "store failed");
  auto st = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    return outcome(q.CreateSubtitle(ctx, {id, *tenant, *asset, lang, label, key}));
  });
  // Without a row nothing would refer to the stored bytes, so they are removed again. The result
  // of that is ignored, as the answer is 500 either way.
  if (!st) {
    (void)deps_.Backend->Delete(ctx, key);
    return writeError(w, 500, "create failed");
  }
  wire::Json meta = wire::Json::Map({{"asset_id", asset->String()}, {"lang", lang}});
  auditTenant(r, "subtitle.upload", id.String(), &meta);
  writeJSON(w, 201, wire::Json::Map({{"id", id.String()}, {"label", label}, {"lang", lang}}));
}

// The asset itself is not looked up, so an id with no subtitle rows gives 200 and an empty list.
void Server::listSubtitlesHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto asset = pathID(w, r);
  if (!asset) return;
  const Context& ctx = r.Context();
  wire::Json list = wire::Json::Array();
  auto st = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListSubtitles(ctx, {*tenant, *asset}));
    for (const auto& s : rows)
      list.push(wire::Json::Map({{"id", s.id.String()},
                                 {"lang", s.lang},
                                 {"label", s.label},
                                 {"created_at", wire::Json(s.created_at)}}));
    return Ok();
  });
  if (!st) return writeError(w, 500, "list failed");
  writeJSON(w, 200, wire::Json::Map({{"subtitles", list}}));
}

void Server::deleteSubtitleHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto id = pathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  std::string key;
  (void)deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // If the lookup fails, key stays empty and the backend is not called; the delete further down
    // then decides the answer.
    VOSTREL_ASSIGN(auto s, q.GetSubtitle(ctx, {*id, *tenant}));
    key = s.storage_key;
    return Ok();
  });
  // This has to come after the lookup, the only source of the key here. Its result does not affect
  // the answer, which follows from the row.
  if (!key.empty() && deps_.Backend) (void)deps_.Backend->Delete(ctx, key);
  auto st = deps_.Store->WithTenantTx(ctx, *tenant,
                                      [&](store::Queries& q) { return matchedRow(q.DeleteSubtitle(ctx, {*id, *tenant})); });
  if (notFound(st)) return writeError(w, 404, "subtitle not found");
  if (!st) return writeError(w, 500, "delete failed");
  auditTenant(r, "subtitle.delete", id->String());
  w.WriteHeader(204);
}

// Uploading and deleting need the member role and the CSRF check; listing needs only
// authentication. Nothing is mounted without JWT.
void Server::mount_subtitles() {
  if (!deps_.JWT) return;
  auto auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  auto bind = [this](void (Server::*h)(ResponseWriter&, Request&)) {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  handle("POST /v1/assets/{id}/subtitles",
         chain(bind(&Server::uploadSubtitleHandler), {auth, requireRole("member"), csrfMiddleware}));
  handle("GET /v1/assets/{id}/subtitles", chain(bind(&Server::listSubtitlesHandler), {auth}));
  handle("DELETE /v1/subtitles/{id}",
         chain(bind(&Server::deleteSubtitleHandler), {auth, requireRole("member"), csrfMiddleware}));
}

}  // namespace vostrel::api
