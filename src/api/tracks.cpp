/*
 * Serves an asset's extra audio tracks and the shares of its renditions. An audio upload streams
 * to storage first, then gets its row, then an encode job; a refusal after storage but before the
 * row exists deletes the object again. A share is a child asset whose name joins the parent's name
 * and the rung, and sharing, unsharing and listing all recognise it by that name. Handlers check
 * the tenant and the path ids before they open a tenant transaction, and results leave the
 * transaction through captured locals.
 */
#include <map>
#include <set>

#include "capabilities/capabilities.h"
#include "api/media_helpers.h"
#include "api/server.h"
#include "jobs/enqueue.h"
#include "plans/plans.h"
#include "queue/queue.h"
#include "storage/backend.h"
#include "store/queries.h"
#include "store/store.h"
#include "transcode/ladder.h"

namespace vostrel::api {

namespace {

// The request body as a storage reader, counting what it gave and noting a
// body past the request's limit.
class BodyReader : public storage::Reader {
 public:
  // Keeps only a reference to the request, so it must not outlive the handler call that made it.
  explicit BodyReader(Request& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = r_.Read(buf, n);
    if (!got) {
      // Noted here because storage sees just a failed read; the handler uses the flag to answer
      // 413 instead of 500.
      too_large = got.error().is(http::kBodyTooLarge);
      return got;
    }
    // Counts successful reads only, so a total of zero after the upload means an empty body even
    // when no length was declared.
    bytes += static_cast<int64_t>(*got);
    return got;
  }
  int64_t bytes = 0;
  bool too_large = false;

 private:
  Request& r_;
};
using media::writeJSON;
using wire::Json;

// 256 MiB (256 * 1024 * 1024), applied to the declared length up front and again as the body limit
// while reading.
constexpr int64_t kMaxAudioBytes = 268435456;
constexpr ErrorKind kTrackElsewhere{"track not on this asset"};
constexpr ErrorKind kAssetNotFound{"asset not found"};
constexpr ErrorKind kRungNotFound{"rendition not found"};

// Ends in a slash so that callers can append their own folder: audio-src/ for uploads, audio/ for
// encoded tracks, mp4/ for renditions.
std::string assetPrefix(const Uuid& tenant, const Uuid& asset) {
  return "t/" + tenant.String() + "/assets/" + asset.String() + "/";
}

// The name that ties a share to its rung: parent, " — ", rung.
std::string renditionChildName(const std::string& parent, const std::string& rung) { return parent + " \u2014 " + rung; }
}  // namespace

// Dereferences both the store and the queue, so the caller must have checked that they are set, as
// the upload handler does first.
Result<Uuid> Server::enqueueAudioEncode(const Context& ctx, const Uuid& tenant, const Uuid& asset, const Uuid& track) {
  return jobs::EnqueueAudio(ctx, *deps_.Store, *deps_.Queue, tenant, asset, track);
}

// Takes the audio as the raw body and its description as query parameters. The row is created only
// once the object is stored, so a failed upload leaves no track in the listing. The 202 answer
// means the encode is queued, not finished.
void Server::uploadAudioTrackHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store || !deps_.Backend || !deps_.Queue) return writeError(w, 503, "not configured");
  auto tenant = media::tenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return writeError(w, 400, "invalid id");
  std::string lang = media::trimSpace(r.Query("lang"));
  if (lang.empty() || lang.size() > 12) return writeError(w, 400, "lang query param required (BCP-47)");
  std::string label = media::trimSpace(r.Query("label"));
  if (label.empty()) label = media::upper(lang);
  std::string filename = media::trimSpace(r.Query("filename"));
  std::string ext;
  // The extension runs from the last dot unless a slash follows it: "Take.MP3" gives ".mp3", while
  // "a.b/take" gives none and is refused below.
  if (auto dot = filename.rfind('.'); dot != std::string::npos && filename.find('/', dot) == std::string::npos)
    ext = media::lower(filename.substr(dot));
  static const std::set<std::string> kExts{".m4a", ".aac", ".mp3", ".ogg", ".opus", ".wav", ".mp4", ".mka"};
  if (!kExts.count(ext)) return writeError(w, 400, "unsupported audio type");
  // The asset is checked before a byte of the body is read, and the body
  // goes to storage as it arrives: nothing of it is held in memory.
  const Context& ctx = r.Context();
  int64_t declared = r.ContentLength();
  if (declared > kMaxAudioBytes) return writeError(w, 413, "audio too large");
  // Only an explicit zero is refused here. A negative length means unknown, and an empty body of
  // that kind is caught by the byte count after the upload.
  if (declared == 0) return writeError(w, 400, "empty body");
  auto quotaFor = [&](store::Queries& q, int64_t bytes) -> Status {
    // The audio source counts against the storage quota like any other upload.
    return checkStorageQuota(ctx, q, *tenant, bytes);
  };
  // Kept apart from the transaction's own result, because any failure of that result is answered
  // as a missing asset and a quota refusal needs its own status.
  Status quota = Ok();
  auto found = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.GetAsset(ctx, {*asset, *tenant}));
    if (declared > 0) quota = quotaFor(q, declared);
    return Ok();
  });
  if (!found) return writeError(w, 404, "asset not found");
  auto refuseQuota = [&](const Status& q) {
    if (q.error().is(plans::kQuotaExceeded)) return writeError(w, 402, "storage quota exceeded");
    writeError(w, 500, "store failed");
  };
  if (!quota) return refuseQuota(quota);
  // Chosen before the row exists because the storage key contains it; the row and the encode job
  // then use the same id.
  Uuid track = Uuid::New();
  std::string key = assetPrefix(*tenant, *asset) + "audio-src/" + track.String() + ext;
  // Needed for a body of unknown length, which passes the declared-length check above without
  // being measured.
  r.SetBodyLimit(kMaxAudioBytes);
  BodyReader rd(r);
  auto put = deps_.Backend->Put(ctx, key, rd, declared > 0 ? declared : -1, "application/octet-stream");
  // Called by every refusal between the upload and the creating transaction. Its own result is
  // ignored, since the request is already being refused.
  auto drop = [&] { (void)deps_.Backend->Delete(ctx, key); };
  // Tested before the result of Put, because an oversized body is a failed read and could
  // otherwise be answered as a storage failure.
  if (rd.too_large) {
    drop();
    return writeError(w, 413, "audio too large");
  }
  if (!put) {
    drop();
    return writeError(w, 500, "store failed");
  }
  if (rd.bytes == 0) {
    drop();
    return writeError(w, 400, "empty body");
  }
  // With no declared length the quota can only be checked now, against the bytes counted. A
  // declared length was already checked before the upload.
  if (declared < 0) {
    auto late = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) { return quotaFor(q, rd.bytes); });
    if (!late) {
      drop();
      return refuseQuota(late);
    }
  }
  auto created = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.CreateUploadedAudioTrack(ctx, {track, *tenant, *asset, lang, label, key}));
    return Ok();
  });
  if (!created) {
    (void)deps_.Backend->Delete(ctx, key);
    return writeError(w, 500, "create failed");
  }
  // Queued after the row's transaction, because the job names the track by id.
  if (!enqueueAudioEncode(ctx, *tenant, *asset, track)) return writeError(w, 500, "enqueue failed");
  auditMedia(r, *tenant, "audio.upload", track.String(), Json::Map({{"asset_id", asset->String()}, {"lang", lang}}).Dump());
  writeJSON(w, 202, Json::Object({{"id", track.String()}, {"lang", lang}, {"label", label}, {"status", "pending"}}));
}

void Server::listAudioTracksHandler(ResponseWriter& w, Request& r) {
  auto tenant = media::tenantOf(r);
  if (!tenant || !deps_.Store) return writeError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return writeError(w, 400, "invalid id");
  std::vector<Json> list;
  (void)deps_.Store->WithTenantTx(r.Context(), *tenant, [&](store::Queries& q) -> Status {
    auto rows = q.ListUploadedAudioTracks(r.Context(), {*tenant, *asset});
    if (rows)
      for (const auto& t : *rows)
        list.push_back(Json::Object(
            {{"id", t.id.String()}, {"lang", t.lang}, {"label", t.label}, {"status", t.status}, {"error", t.error}}));
    return Ok();
  });
  writeJSON(w, 200, Json::Object({{"audio_tracks", Json::Array(std::move(list))}}));
}

// Deletes the row first and the stored files afterwards, so storage is not touched when the track
// is missing or the transaction fails.
void Server::deleteAudioTrackHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = media::tenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return writeError(w, 400, "invalid id");
  auto track = Uuid::Parse(r.PathValue("trackId"));
  if (!track) return writeError(w, 400, "invalid track id");
  const Context& ctx = r.Context();
  // Filled inside the transaction but needed after it: once the row is gone, its source_key can no
  // longer be read back.
  store::UploadedAudioTrack row;
  auto s = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.GetUploadedAudioTrack(ctx, {*track, *tenant}));
    // A track reached through another asset's path fails here, before the delete, and gets the
    // same 404 as a missing one.
    if (row.asset_id != *asset) return Fail(Error(kTrackElsewhere.name, &kTrackElsewhere));
    return q.DeleteUploadedAudioTrack(ctx, {*track, *tenant});
  });
  if (!s) return writeError(w, 404, "track not found");
  if (deps_.Backend) {
    (void)deps_.Backend->Delete(ctx, row.source_key);
    // Encoded files are found by listing the track's own folder. A failed listing or delete does
    // not change the answer, since the row is already gone.
    auto keys = deps_.Backend->List(ctx, assetPrefix(*tenant, row.asset_id) + "audio/" + track->String() + "/");
    if (keys)
      for (const auto& k : *keys) (void)deps_.Backend->Delete(ctx, k);
  }
  auditMedia(r, *tenant, "audio.delete", track->String(), "");
  writeJSON(w, 200, Json::Object({{"status", "deleted"}}));
}

// Publishes one rung as a child asset with its own slug and landing page. Asking again for the
// same rung returns the existing child with "already" set to true.
void Server::renditionShareHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = media::tenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return writeError(w, 400, "invalid id");
  std::string rung = media::trimSpace(r.PathValue("name"));
  if (rung.empty()) return writeError(w, 400, "rung name required");
  const Context& ctx = r.Context();
  if (!tenantHasCap(ctx, *tenant, capabilities::kRenditionDownloads))
    return writeError(w, 403, "rendition_downloads not enabled");
  Uuid child;
  std::string slug;
  bool already = false;
  auto s = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    auto a = q.GetAsset(ctx, {*asset, *tenant});
    if (!a) return Fail(Error(kAssetNotFound.name, &kAssetNotFound));
    VOSTREL_ASSIGN(auto outs, q.ListRenditionOutputs(ctx, {*tenant, *asset}));
    bool any = false;
    int64_t size = 0;
    for (const auto& o : outs)
      if (o.name == rung) {
        any = true;
        // Several outputs can carry the same rung name, and the largest size wins: rows of 40 and
        // 55 bytes give 55.
        size = std::max(size, o.bytes);
      }
    if (!any) return Fail(Error(kRungNotFound.name, &kRungNotFound));
    std::string name = renditionChildName(a->name, rung);
    if (auto kids = q.ListAssetChildren(ctx, {*tenant, *asset}))
      for (const auto& k : *kids)
        if (k.name == name) {
          // Returning here skips the creation below, so the repeated request keeps the child's id
          // and slug.
          child = k.id;
          slug = k.slug;
          already = true;
          return Ok();
        }
    std::string base = media::slugifyAsset(a->name);
    // The random tail separates shares whose base and rung are equal: base "intro" and rung "720p"
    // give "intro-720p-" plus six characters of a new UUID.
    slug = base + "-" + rung + "-" + media::lower(Uuid::New().String().substr(0, 6));
    VOSTREL_ASSIGN(auto created, q.CreateDerivedStoreAsset(ctx, {*tenant, name, *asset, slug, size}));
    child = created.id;
    // The child's file row points at the MP4 under the parent's prefix, so no bytes are copied
    // here.
    std::string key = assetPrefix(*tenant, *asset) + "mp4/" + transcode::RenditionMP4FileName(rung);
    VOSTREL_TRY(q.CreateStoreFileWithKey(ctx, {child, *tenant, "video/mp4", base + "-" + rung + ".mp4", key}));
    return Ok();
  });
  if (!s) {
    if (s.error().is(kAssetNotFound)) return writeError(w, 404, "asset not found");
    if (s.error().is(kRungNotFound)) return writeError(w, 404, "rendition not found");
    return writeError(w, 500, "share failed");
  }
  // A repeat that found an existing share created nothing, so it adds no audit row.
  if (!already)
    auditMedia(r, *tenant, "store.rendition_shared", child.String(),
               Json::Map({{"parent", asset->String()}, {"rung", rung}}).Dump());
  writeJSON(w, 200, Json::Object({{"asset_id", child.String()}, {"slug", slug}, {"landing_url", "/f/" + slug},
                                  {"already", already}}));
}

// Unlike sharing, this asks for no capability, so a tenant that has lost rendition downloads can
// still withdraw its shares.
void Server::renditionUnshareHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = media::tenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return writeError(w, 400, "invalid id");
  std::string rung = media::trimSpace(r.PathValue("name"));
  const Context& ctx = r.Context();
  auto s = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    auto a = q.GetAsset(ctx, {*asset, *tenant});
    // Only a missing row becomes "not found" and a 404; other database errors keep their identity
    // and end as a 500.
    if (!a) return a.error().is(db::kNoRows) ? Fail(kNotFound.name, &kNotFound) : Fail(a.error());
    // Must be built exactly as sharing builds it, because the name is what picks the share out of
    // the asset's children.
    std::string name = renditionChildName(a->name, rung);
    auto kids = q.ListAssetChildren(ctx, {*tenant, *asset});
    if (!kids) return Ok();
    // Stops at the first match. A rung that was never shared falls through to Ok and gets the same
    // "unshared" answer.
    for (const auto& k : *kids)
      if (k.name == name) return q.DeleteAsset(ctx, {k.id, *tenant});
    return Ok();
  });
  if (notFound(s)) return writeError(w, 404, "asset not found");
  if (!s) return writeError(w, 500, "unshare failed");
  writeJSON(w, 200, Json::Object({{"status", "unshared"}}));
}

// Answers with an object keyed by rung name. An asset that cannot be read gives an empty object
// with status 200, not a 404.
void Server::listSharedRenditionsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = media::tenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto asset = Uuid::Parse(r.PathValue("id"));
  if (!asset) return writeError(w, 400, "invalid id");
  const Context& ctx = r.Context();
  std::map<std::string, Json> shared;
  (void)deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    auto a = q.GetAsset(ctx, {*asset, *tenant});
    if (!a) return Ok();
    auto kids = q.ListAssetChildren(ctx, {*tenant, *asset});
    if (!kids) return Ok();
    // Must match the separator in renditionChildName. Sizes count bytes: in UTF-8 the prefix
    // "Intro — " takes 10, so cutting it from the 14 bytes of "Intro — 720p" leaves "720p".
    std::string prefix = a->name + " \u2014 ";
    for (const auto& k : *kids)
      if (k.name.rfind(prefix, 0) == 0)
        shared[k.name.substr(prefix.size())] =
            Json::Object({{"asset_id", k.id.String()}, {"slug", k.slug}, {"landing_url", "/f/" + k.slug}});
    return Ok();
  });
  auto obj = Json::Map();
  for (auto& [k, v] : shared) obj.add(k, std::move(v));
  writeJSON(w, 200, Json::Object({{"shared", std::move(obj)}}));
}

// Without JWT configured none of these routes exist. The handlers capture this server, so it must
// outlive the routes.
void Server::mount_tracks() {
  if (!deps_.JWT) return;
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  // Routes that change something need the member role and the CSRF check as well as a login; the
  // two listings need the login alone.
  std::vector<Middleware> changer{auth, requireRole("member"), csrfMiddleware};
  handle("POST /v1/assets/{id}/audio-tracks", chain(h(&Server::uploadAudioTrackHandler), changer));
  handle("GET /v1/assets/{id}/audio-tracks", chain(h(&Server::listAudioTracksHandler), {auth}));
  handle("DELETE /v1/assets/{id}/audio-tracks/{trackId}", chain(h(&Server::deleteAudioTrackHandler), changer));
  handle("GET /v1/assets/{id}/renditions/shared", chain(h(&Server::listSharedRenditionsHandler), {auth}));
  handle("POST /v1/assets/{id}/renditions/{name}/share", chain(h(&Server::renditionShareHandler), changer));
  handle("DELETE /v1/assets/{id}/renditions/{name}/share", chain(h(&Server::renditionUnshareHandler), changer));
}

}  // namespace vostrel::api
