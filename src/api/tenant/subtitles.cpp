/*
 * Stores, lists and deletes the WebVTT tracks of an asset, each kept as a storage object plus a
 * database row that holds the object's key. Upload checks the file and the quota, writes the
 * object and then the row, and tries to remove the object again if the row fails. Delete takes the
 * object away before the row. Both pass the key to usage::NoteStoredKey after touching the object,
 * even when the row step failed.
 */
#include "api/tenant/subtitles.h"

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/rows.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "api/tenant/checks.h"
#include "db/pool.h"
#include "plans/plans.h"
#include "storage/backend.h"
#include "storage/keys.h"
#include "store/store.h"
#include "usage/stored.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
constexpr size_t kMaxSubtitleBytes = 5242880;  // 5 MiB

// Tests only the start of the file: an optional UTF-8 byte order mark, then blanks and line
// breaks, then WEBVTT in capitals. The cues are not parsed.
bool LooksLikeWebVTT(std::string_view b) {
  // The casts are needed because char may be signed: the byte 0xEF would then read as -17 and
  // never equal 0xEF.
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xEF && static_cast<unsigned char>(b[1]) == 0xBB &&
      static_cast<unsigned char>(b[2]) == 0xBF)
    b.remove_prefix(3);
  while (!b.empty() && (b.front() == ' ' || b.front() == '\t' || b.front() == '\r' || b.front() == '\n'))
    b.remove_prefix(1);
  // rfind with position 0 can match only at the start, so it works as a prefix test without
  // searching the whole body.
  return b.rfind("WEBVTT", 0) == 0;
}
}  // namespace

void SubtitlesGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (SubtitlesGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("POST /v1/assets/{id}/subtitles", {g.User(), Guards::Role("member"), Guards::CSRF()},
                h(&SubtitlesGroup::Upload));
  routes.Handle("GET /v1/assets/{id}/subtitles", {g.User()}, h(&SubtitlesGroup::List));
  // This path takes the subtitle's own id, while the two routes above take the asset's.
  routes.Handle("DELETE /v1/subtitles/{id}", {g.User(), Guards::Role("member"), Guards::CSRF()},
                h(&SubtitlesGroup::Delete));
}

void SubtitlesGroup::Upload(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto asset = kit::PathID(w, r);
  if (!asset) return;
  std::string lang = kit::TrimSpace(r.Query("lang"));
  // Only the length is checked, 1 to 12 bytes after trimming.
  if (lang.empty() || lang.size() > 12) return kit::WriteError(w, 400, "lang query param required (BCP-47)");
  std::string label = kit::TrimSpace(r.Query("label"));
  // With no label, lang "en" gets the label "EN".
  if (label.empty()) label = kit::ToUpper(lang);

  std::string body;
  // Asks for one byte more than allowed, so an oversized body shows itself: 5242880 bytes pass,
  // while a 5242881st byte gives 413.
  if (!kit::ReadBodyPrefix(r, kMaxSubtitleBytes + 1, body) || body.size() > kMaxSubtitleBytes)
    return kit::WriteError(w, 413, "subtitle too large");
  if (!LooksLikeWebVTT(body)) return kit::WriteError(w, 400, "body must be a WebVTT file (starts with WEBVTT)");

  const Context& ctx = r.Context();
  // Kept apart from the transaction's own result. The lambda returns Ok even when the quota
  // refuses, so found speaks for the asset lookup and the quota can get its own 402 or 500.
  Status quota = Ok();
  auto found = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.GetAsset(ctx, {*asset, *tenant}));
    // Subtitle bytes count against the storage quota like any other upload.
    quota = CheckStorageQuota(plans_, ctx, q, *tenant, static_cast<int64_t>(body.size()));
    return Ok();
  });
  if (!found) return kit::WriteError(w, 404, "asset not found");
  if (!quota && quota.error().is(plans::kQuotaExceeded)) return kit::WriteError(w, 402, "storage quota exceeded");
  if (!quota) return kit::WriteError(w, 500, "store failed");

  // The id is made here because the storage key contains it and the object is written before the
  // row exists.
  Uuid id = Uuid::New();
  std::string key = storage::AssetKey(*tenant, *asset, "subs/" + id.String() + ".vtt");
  storage::StringReader reader(body);
  if (!backend_->Put(ctx, key, reader, static_cast<int64_t>(body.size()), "text/vtt"))
    return kit::WriteError(w, 500, "store failed");
  // The row comes last, so a listed subtitle does not point at an object that was never stored.
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.CreateSubtitle(ctx, {id, *tenant, *asset, lang, label, key}));
    return Ok();
  });
  if (!st) {
    // A failed removal is only logged; the caller gets the 500 for the failed create either way.
    if (auto del = backend_->Delete(ctx, key); !del)
      log_.Warn("subtitle object left after a failed create", {{"key", key}, {"err", del.error().message()}});
    usage::NoteStoredKey(store_, backend_, key);
    return kit::WriteError(w, 500, "create failed");
  }
  usage::NoteStoredKey(store_, backend_, key);
  kit::AuditTenant(audit_, r, "subtitle.upload", id.String(),
                   wire::Json::Map({{"asset_id", asset->String()}, {"lang", lang}}));
  kit::WriteJSON(w, 201, answers::SubtitleAdded{id, label, lang});
}

void SubtitlesGroup::List(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto asset = kit::PathID(w, r);
  if (!asset) return;
  const Context& ctx = r.Context();
  answers::Subtitles out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    // Looking up the asset first lets an unknown one answer 404 instead of an empty list.
    VOSTREL_TRY(q.GetAsset(ctx, {*asset, *tenant}));
    VOSTREL_ASSIGN(auto rows, q.ListSubtitles(ctx, {*tenant, *asset}));
    for (const auto& s : rows) out.subtitles.push_back({s.created_at, s.id, s.label, s.lang});
    return Ok();
  });
  if (!st && st.error().is(store::kNoRows)) return kit::WriteError(w, 404, "asset not found");
  if (!st) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

void SubtitlesGroup::Delete(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  // Stays empty when the subtitle has no row, which skips both storage steps below.
  std::string key;
  auto found = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto s, q.GetSubtitle(ctx, {*id, *tenant}));
    key = s.storage_key;
    return Ok();
  });
  // No such row: the delete below matches nothing and answers 404.
  if (!found && !found.error().is(db::kNoRows)) return kit::WriteError(w, 500, "delete failed");
  if (!key.empty()) {
    // A storage failure is logged and does not stop the row from being deleted.
    if (auto del = backend_->Delete(ctx, key); !del)
      log_.Warn("subtitle object not deleted", {{"key", key}, {"err", del.error().message()}});
  }
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) {
    return kit::MatchedRow(q.DeleteSubtitle(ctx, {*id, *tenant}));
  });
  // Runs before the status checks, because the object may be gone even if deleting the row failed.
  if (!key.empty()) usage::NoteStoredKey(store_, backend_, key);
  if (kit::NotFound(st)) return kit::WriteError(w, 404, "subtitle not found");
  if (!st) return kit::WriteError(w, 500, "delete failed");
  kit::AuditTenant(audit_, r, "subtitle.delete", id->String());
  w.WriteHeader(204);
}

}  // namespace vostrel::api
