/*
 * Answers the routes for an asset's extra audio tracks and for sharing single renditions as child
 * assets. An audio upload is checked, streamed to storage, recorded as a row and then queued as a
 * job, in that order; a refusal after the streaming has begun but before the row exists deletes
 * the object again. A share stores no new media: it adds a child asset whose file row points at an
 * MP4 key of the parent. The child's name is what ties it to its rung, so Share, Unshare and
 * ListShared must agree on its format. Each handler takes the tenant from the request and runs its
 * queries under that tenant.
 */
#include "api/tenant/tracks.h"

#include <algorithm>
#include <map>
#include <set>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/params.h"
#include "api/kit/reader.h"
#include "api/kit/reply.h"
#include "api/kit/rows.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "api/tenant/checks.h"
#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "jobs/enqueue.h"
#include "plans/plans.h"
#include "queue/queue.h"
#include "storage/backend.h"
#include "storage/keys.h"
#include "store/queries.h"
#include "store/store.h"
#include "transcode/ladder.h"
#include "usage/stored.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {

// 256 MiB (256 * 1024 * 1024). UploadAudio applies it twice: to the declared length before
// reading, and as the body limit while reading, which also covers bodies of unknown length.
constexpr int64_t kMaxAudioBytes = 268435456;
// These kinds carry a refusal out of a transaction callback, which can return only a Status. The
// handler can then compare the error with a kind and pick the answer.
constexpr ErrorKind kTrackElsewhere{"track not on this asset"};
constexpr ErrorKind kAssetNotFound{"asset not found"};
constexpr ErrorKind kRungNotFound{"rendition not found"};

// The name that ties a share to its rung: parent, " — ", rung.
std::string RenditionChildName(const std::string& parent, const std::string& rung) {
  // Parent "Intro" and rung "720p" give "Intro — 720p". ListShared builds the same prefix by hand
  // to get the rung back, so a change of separator has to be made in both places, and children
  // already stored keep the old one.
  return parent + " \u2014 " + rung;
}

}  // namespace

// The handlers keep a pointer to this group, so it must outlive the routes. Reads need a signed-in
// user; the routes that change something also need the member role and the CSRF check.
void TracksGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (TracksGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Builds a new middleware list at each call, since every route takes its own.
  auto change = [&g] { return std::vector<http::Middleware>{g.User(), Guards::Role("member"), Guards::CSRF()}; };
  routes.Handle("POST /v1/assets/{id}/audio-tracks", change(), h(&TracksGroup::UploadAudio));
  routes.Handle("GET /v1/assets/{id}/audio-tracks", {g.User()}, h(&TracksGroup::ListAudio));
  routes.Handle("DELETE /v1/assets/{id}/audio-tracks/{trackId}", change(), h(&TracksGroup::DeleteAudio));
  routes.Handle("GET /v1/assets/{id}/renditions/shared", {g.User()}, h(&TracksGroup::ListShared));
  routes.Handle("POST /v1/assets/{id}/renditions/{name}/share", change(), h(&TracksGroup::Share));
  routes.Handle("DELETE /v1/assets/{id}/renditions/{name}/share", change(), h(&TracksGroup::Unshare));
}

void TracksGroup::DropObject(const Context& ctx, const std::string& key) {
  if (auto st = backend_->Delete(ctx, key); !st)
    log_.Warn("audio track object not deleted", {{"key", key}, {"err", st.error().message()}});
}

// The steps run from cheap to costly: parameters, declared length, asset and quota, and only then
// the body. Once Put has been called, each early return up to the creation of the row must drop
// the object first, or it would stay in storage with no row naming it.
void TracksGroup::UploadAudio(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return kit::WriteError(w, 400, "invalid id");
  std::string lang = kit::TrimSpace(r.Query("lang"));
  // The length is counted in bytes after trimming: 1 to 12 pass. With no label given, the
  // upper-cased language stands in, so "en" is shown as "EN".
  if (lang.empty() || lang.size() > 12) return kit::WriteError(w, 400, "lang query param required (BCP-47)");
  std::string label = kit::TrimSpace(r.Query("label"));
  if (label.empty()) label = kit::ToUpper(lang);
  std::string filename = kit::TrimSpace(r.Query("filename"));
  std::string ext;
  // The extension runs from the last dot, provided no slash follows it. "mix.final.MP3" gives
  // ".mp3", while "v1.2/take" gives nothing and is refused below, as is a missing filename. The
  // extension also ends the storage key, so only values from the fixed set get there.
  if (auto dot = filename.rfind('.'); dot != std::string::npos && filename.find('/', dot) == std::string::npos)
    ext = kit::ToLower(filename.substr(dot));
  static const std::set<std::string> kExts{".m4a", ".aac", ".mp3", ".ogg", ".opus", ".wav", ".mp4", ".mka"};
  if (!kExts.count(ext)) return kit::WriteError(w, 400, "unsupported audio type");
  // The asset is checked before a byte of the body is read, and the body
  // goes to storage as it arrives: nothing of it is held in memory.
  const Context& ctx = r.Context();
  // A negative length means the client declared none. Such a body passes both checks here and is
  // judged after the upload by the bytes actually counted.
  int64_t declared = r.ContentLength();
  if (declared > kMaxAudioBytes) return kit::WriteError(w, 413, "audio too large");
  if (declared == 0) return kit::WriteError(w, 400, "empty body");
  auto quota_for = [&](store::Queries& q, int64_t bytes) -> Status {
    // The audio source counts against the storage quota like any other upload.
    return CheckStorageQuota(plans_, ctx, q, *tenant, bytes);
  };
  // The quota verdict is kept apart from the transaction's own result. Returned from the callback,
  // it would be answered as a missing asset (404) instead of 402.
  Status quota = Ok();
  auto found = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.GetAsset(ctx, {*asset, *tenant}));
    if (declared > 0) quota = quota_for(q, declared);
    return Ok();
  });
  if (!found) return kit::WriteError(w, 404, "asset not found");
  // Used for both the early and the late quota check. Only a real excess is a 402; a quota check
  // that failed for another reason is a 500.
  auto refuse_quota = [&](const Status& q) {
    if (q.error().is(plans::kQuotaExceeded)) return kit::WriteError(w, 402, "storage quota exceeded");
    kit::WriteError(w, 500, "store failed");
  };
  if (!quota) return refuse_quota(quota);
  // The id is chosen before the row exists because the storage key contains it; the same id is
  // later given to the row and the job.
  Uuid track = Uuid::New();
  std::string key = storage::AssetKey(*tenant, *asset, "audio-src/" + track.String() + ext);
  r.SetBodyLimit(kMaxAudioBytes);
  kit::BodyReader rd(r);
  // An undeclared length is passed on as -1. The content type is a fixed generic one, whatever the
  // extension says.
  auto put = backend_->Put(ctx, key, rd, declared > 0 ? declared : -1, "application/octet-stream");
  // Tested before the result of Put: when the body ran over the limit and the write failed as
  // well, the client gets 413 rather than 500. The drop covers whatever part was already written.
  if (rd.too_large) {
    DropObject(ctx, key);
    return kit::WriteError(w, 413, "audio too large");
  }
  if (!put) {
    DropObject(ctx, key);
    return kit::WriteError(w, 500, "store failed");
  }
  // Reached by a body without a declared length that turned out to hold nothing; a declared zero
  // was refused earlier.
  if (rd.bytes == 0) {
    DropObject(ctx, key);
    return kit::WriteError(w, 400, "empty body");
  }
  // With no declared length the quota could not be checked up front, so it is checked now with the
  // counted bytes, and the stored object goes if they don't fit.
  if (declared < 0) {
    auto late = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) { return quota_for(q, rd.bytes); });
    if (!late) {
      DropObject(ctx, key);
      return refuse_quota(late);
    }
  }
  // The row comes after the object, so a track that can be listed has had its source written in
  // full.
  auto created = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.CreateUploadedAudioTrack(ctx, {track, *tenant, *asset, lang, label, key}));
    return Ok();
  });
  if (!created) {
    DropObject(ctx, key);
    return kit::WriteError(w, 500, "create failed");
  }
  usage::NoteStored(store_, backend_, *tenant, usage::kStoredAsset, *asset);
  if (!jobs::EnqueueAudio(ctx, *store_, *queue_, *tenant, *asset, track))
    return kit::WriteError(w, 500, "enqueue failed");
  kit::AuditTenant(audit_, r, *tenant, "audio.upload", track.String(),
                   Json::Map({{"asset_id", asset->String()}, {"lang", lang}}));
  // 202, because the audio job has only been queued at this point.
  kit::WriteJSON(w, 202, answers::AudioTrackAdded{track, lang, label, "pending"});
}

void TracksGroup::ListAudio(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return kit::WriteError(w, 400, "invalid id");
  answers::AudioTracks out;
  auto st = store_->WithTenantRead(r.Context(), *tenant, [&](store::ReadQueries& q) -> Status {
    // Read first so that an unknown asset is answered with 404; the track query alone could not
    // tell it from an asset without tracks.
    VOSTREL_TRY(q.GetAsset(r.Context(), {*asset, *tenant}));
    VOSTREL_ASSIGN(auto rows, q.ListUploadedAudioTracks(r.Context(), {*tenant, *asset}));
    for (const auto& t : rows) out.audio_tracks.push_back({t.id, t.lang, t.label, t.status, t.error});
    return Ok();
  });
  if (!st && st.error().is(db::kNoRows)) return kit::WriteError(w, 404, "asset not found");
  if (!st) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

void TracksGroup::DeleteAudio(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return kit::WriteError(w, 400, "invalid id");
  auto track = Uuid::Parse(r.PathValue("trackId"));
  if (!track) return kit::WriteError(w, 400, "invalid track id");
  const Context& ctx = r.Context();
  store::UploadedAudioTrack row;
  auto s = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // The lookup goes by track and tenant, so it can find a track of another asset of the same
    // tenant. The comparison with the asset in the path stops the delete in that case. The row is
    // kept outside the callback because its source key is needed afterwards.
    VOSTREL_ASSIGN(row, q.GetUploadedAudioTrack(ctx, {*track, *tenant}));
    if (row.asset_id != *asset) return Fail(Error(kTrackElsewhere.name, &kTrackElsewhere));
    return q.DeleteUploadedAudioTrack(ctx, {*track, *tenant});
  });
  if (!s) return kit::WriteError(w, 404, "track not found");
  // Objects go only after the transaction has succeeded; a failed one leaves the row with its
  // files still there.
  DropObject(ctx, row.source_key);
  // Besides the source, everything under "audio/<track id>/" is removed. If the listing or a
  // single delete fails, that is logged and the track still counts as deleted, since its row is
  // gone.
  std::string encoded = storage::AssetKey(*tenant, row.asset_id, "audio/" + track->String() + "/");
  if (auto keys = backend_->List(ctx, encoded); !keys) {
    log_.Warn("audio track renditions not listed for deletion", {{"prefix", encoded}, {"err", keys.error().message()}});
  } else {
    for (const auto& k : *keys) DropObject(ctx, k);
  }
  usage::NoteStored(store_, backend_, *tenant, usage::kStoredAsset, row.asset_id);
  kit::AuditTenant(audit_, r, *tenant, "audio.delete", track->String());
  kit::WriteJSON(w, 200, answers::Status{"deleted"});
}

// Sharing a rung twice gives the first share back: the transaction looks for a child with the
// rung's name before it creates one. Both cases answer 200, and the "already" flag tells them
// apart.
void TracksGroup::Share(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return kit::WriteError(w, 400, "invalid id");
  std::string rung = kit::TrimSpace(r.PathValue("name"));
  if (rung.empty()) return kit::WriteError(w, 400, "rung name required");
  const Context& ctx = r.Context();
  if (!TenantHasCap(capabilities_, ctx, *tenant, capabilities::kRenditionDownloads))
    return kit::WriteError(w, 403, "rendition_downloads not enabled");
  Uuid child;
  std::string slug;
  bool already = false;
  auto s = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    auto a = q.GetAsset(ctx, {*asset, *tenant});
    if (!a) return Fail(Error(kAssetNotFound.name, &kAssetNotFound));
    VOSTREL_ASSIGN(auto outs, q.ListRenditionOutputs(ctx, {*tenant, *asset}));
    bool any = false;
    int64_t size = 0;
    // Several outputs can carry the same rung name, and the child gets the largest size among
    // them: 700 and 900 bytes give 900.
    for (const auto& o : outs)
      if (o.name == rung) {
        any = true;
        size = std::max(size, o.bytes);
      }
    if (!any) return Fail(Error(kRungNotFound.name, &kRungNotFound));
    std::string name = RenditionChildName(a->name, rung);
    // A failed read must not make a second share of the rung.
    VOSTREL_ASSIGN(auto kids, q.ListAssetChildren(ctx, {*tenant, *asset}));
    // The existing child's id and slug are used for the answer, and nothing is written.
    for (const auto& k : kids)
      if (k.name == name) {
        child = k.id;
        slug = k.slug;
        already = true;
        return Ok();
      }
    std::string base = AssetSlug(a->name);
    // For base "intro" and rung "720p" the slug looks like "intro-720p-3fa9c1", ending in the
    // first six characters of a new UUID. The download's file name below leaves that ending out:
    // "intro-720p.mp4".
    slug = base + "-" + rung + "-" + Uuid::New().String().substr(0, 6);
    VOSTREL_ASSIGN(auto created, q.CreateDerivedStoreAsset(ctx, {*tenant, name, *asset, slug, size}));
    child = created.id;
    // The key is built from the parent's id, not the child's: the share serves the parent's file,
    // so no bytes are copied and the share depends on that object staying in place.
    std::string key = storage::AssetKey(*tenant, *asset, "mp4/" + transcode::RenditionMP4FileName(rung));
    VOSTREL_TRY(q.CreateStoreFileWithKey(ctx, {child, *tenant, "video/mp4", base + "-" + rung + ".mp4", key}));
    return Ok();
  });
  if (!s) {
    if (s.error().is(kAssetNotFound)) return kit::WriteError(w, 404, "asset not found");
    if (s.error().is(kRungNotFound)) return kit::WriteError(w, 404, "rendition not found");
    return kit::WriteError(w, 500, "share failed");
  }
  // A repeated share changed nothing, so it leaves no audit row.
  if (!already)
    kit::AuditTenant(audit_, r, *tenant, "store.rendition_shared", child.String(),
                     Json::Map({{"parent", asset->String()}, {"rung", rung}}));
  kit::WriteJSON(w, 200, answers::RenditionShared{child, slug, "/f/" + slug, already});
}

// Finds the child by the same name Share gave it and deletes that asset. A rung that isn't shared
// ends in the same 200 "unshared", so the call can be repeated.
void TracksGroup::Unshare(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return kit::WriteError(w, 400, "invalid id");
  std::string rung = kit::TrimSpace(r.PathValue("name"));
  const Context& ctx = r.Context();
  auto s = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    auto a = q.GetAsset(ctx, {*asset, *tenant});
    // Only a missing row becomes the 404; other read errors keep their identity and end as 500.
    if (!a) return a.error().is(db::kNoRows) ? Fail(kNotFound.name, &kNotFound) : Fail(a.error());
    std::string name = RenditionChildName(a->name, rung);
    // A failed read is not answered as unshared.
    VOSTREL_ASSIGN(auto kids, q.ListAssetChildren(ctx, {*tenant, *asset}));
    for (const auto& k : kids)
      if (k.name == name) return q.DeleteAsset(ctx, {k.id, *tenant});
    return Ok();
  });
  if (kit::NotFound(s)) return kit::WriteError(w, 404, "asset not found");
  if (!s) return kit::WriteError(w, 500, "unshare failed");
  kit::WriteJSON(w, 200, answers::Status{"unshared"});
}

void TracksGroup::ListShared(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return kit::WriteError(w, 400, "invalid id");
  const Context& ctx = r.Context();
  answers::SharedRenditions out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.GetAsset(ctx, {*asset, *tenant}));
    VOSTREL_ASSIGN(auto kids, q.ListAssetChildren(ctx, {*tenant, *asset}));
    // Children whose name starts with the parent's name and the separator count as shares, and
    // what follows is the rung: "Intro — 720p" is listed under "720p". Other children of the asset
    // are skipped.
    std::string prefix = a.name + " \u2014 ";
    for (const auto& k : kids)
      if (k.name.rfind(prefix, 0) == 0) out.shared[k.name.substr(prefix.size())] = {k.id, k.slug, "/f/" + k.slug};
    return Ok();
  });
  if (!st && st.error().is(db::kNoRows)) return kit::WriteError(w, 404, "asset not found");
  if (!st) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

}  // namespace vostrel::api
