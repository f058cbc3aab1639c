/*
 * Turns an asset or a live stream into playback URLs that carry a signed, expiring token, and
 * lists the tenant's live streams. For an asset, the handler first settles which tenant owns the
 * request, then applies the blocks on that tenant, then reads the asset's data in one transaction,
 * and only afterwards signs a token and builds the URLs. One token and one expiry serve all URLs
 * of an answer. The live path is shorter: it checks that the stream is live and signs its id the
 * same way.
 */
#include "api/tenant/playback.h"

#include <chrono>
#include <set>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/playback_rules.h"
#include "api/tenant/checks.h"
#include "api/tenant/embedaccess.h"
#include "base/strings.h"
#include "capabilities/capabilities.h"
#include "playtoken/downloads.h"
#include "playtoken/playtoken.h"
#include "settingcache/settingcache.h"
#include "store/queries.h"
#include "store/store.h"
#include "transcode/ladder.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

// In seconds: 4 * 3600 = 14400, four hours from the moment of the request.
constexpr int64_t kPlaybackTTL = 4 * 3600;

// Wall clock time, because the expiry leaves the process as an absolute Unix time; a steady clock
// would mean nothing to others.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The first value that still has text after trimming wins, so a cdn of "/" counts as unset and the
// edge is used. With neither, the result is empty and the URLs built on it start at "/", relative
// to the host that served the page.
std::string PlaybackBase(std::string_view cdn, std::string_view edge) {
  for (auto s : {cdn, edge}) {
    s = TrimSlashes(s);
    if (!s.empty()) return std::string(s);
  }
  return "";
}

// Both the container and the codec must be on the lists, compared in lower case. "a/b.MP4" with "
// H264 " becomes ".mp4" and "h264" and passes; an empty codec or a key without an extension does
// not.
bool SourcePlayable(std::string_view key, std::string_view codec) {
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = key.substr(dot);
  // The last dot may sit in a directory name: "v1.2/file" yields ".2/file", which is no extension.
  if (ext.find('/') != std::string_view::npos) return false;
  static const std::set<std::string> kExts{".mp4", ".m4v", ".mov", ".webm"};
  if (!kExts.count(kit::ToLower(ext))) return false;
  static const std::set<std::string> kCodecs{"h264", "avc1", "avc", "av1", "av01", "vp8", "vp9"};
  return kCodecs.count(kit::ToLower(kit::TrimSpace(codec))) > 0;
}

// Cuts a storage key down to its last part: "x/y/poster.jpg" gives "poster.jpg", and a key without
// a slash comes back whole. An empty key gives an empty name, which Playback reads as "no such
// file". It serves MP4, source and subtitle keys as well as thumbnails.
std::string ThumbFileName(std::string_view key) {
  auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

void PlaybackGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (PlaybackGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // This route and the signed-in one share a handler; the form of the id, not the route, decides
  // how the tenant is found.
  routes.Handle("POST /v1/public/watch/{id}/playback", {}, h(&PlaybackGroup::Playback));
  routes.Handle("POST /v1/assets/{id}/playback", {g.User(), Guards::CSRF()}, h(&PlaybackGroup::Playback));
  routes.Handle("GET /v1/live", {g.User()}, h(&PlaybackGroup::ListLive));
  routes.Handle("POST /v1/live/{id}/playback", {g.User(), Guards::CSRF()}, h(&PlaybackGroup::LivePlayback));
}

std::string PlaybackGroup::TokenIP(const Request& r, const Uuid& tenant) const {
  if (TenantHasCap(s_.capabilities, r.Context(), tenant, capabilities::kIPUnboundPlayback)) return "";
  return kit::ClientIP(r);
}

void PlaybackGroup::Playback(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  std::string idtext = r.PathValue("id");
  Uuid asset, tenant;
  if (auto id = Uuid::Parse(idtext)) {
    auto t = kit::TenantOf(r);
    if (!t) return kit::WriteError(w, 401, "no tenant");
    asset = *id;
    tenant = *t;
  } else {
    // Misses per address are limited: slugs are short enough to guess.
    std::string ip = kit::ClientIP(r);
    // Each lookup is charged before it is made, and a slug that is found gets its charge back
    // below. Only misses therefore use up the allowance, while viewers with good links are not
    // slowed down.
    if (!slug_misses_.allow(ip, std::chrono::steady_clock::now())) {
      // At 0.2 tokens a second, ten seconds bring back two attempts.
      w.Header().Set("Retry-After", "10");
      return kit::WriteError(w, 429, "too many unknown watch links, try again later");
    }
    auto row = s_.store->queries.GetAssetByPublicSlug(ctx, idtext);
    if (!row) return kit::WriteError(w, 404, "asset not found");
    slug_misses_.refund(ip);
    asset = row->id;
    tenant = row->tenant_id;
    // The slug names the tenant: its status and the platform's maintenance
    // switch apply here as they do behind the tenant authentication, so a
    // suspended tenant's assets stop playing also by slug.
    if (s_.tenant_status) {
      auto st = s_.tenant_status->Status(ctx, tenant);
      if (st && *st != "active") return kit::WriteError(w, 403, "tenant suspended");
    }
    if (s_.maintenance) {
      auto m = s_.maintenance->Enabled(ctx);
      if (m.enabled) {
        std::string msg = m.message.empty() ? "the platform is undergoing maintenance" : m.message;
        return kit::WriteRawJSON(w, 503, "{\"error\":\"maintenance\",\"message\":" + kit::JSONString(msg) + "}");
      }
    }
  }
  // Placed after both branches because it needs the tenant, whichever way that was found. An empty
  // reason lets the request through.
  if (auto why = EmbedRequestBlocked(s_.store, r, tenant); !why.empty()) return kit::WriteError(w, 403, why);

  // The lambda reports through these variables and returns Ok for an asset that is not ready or is
  // disabled, so an error from the transaction means the read itself failed. The replies are
  // written once the transaction is over.
  bool ready = false, disabled = false, has_output = false;
  std::string poster, sprite, vtt, mp4, source_key, codec, cdn;
  std::vector<store::RenditionOutput> rends;
  std::vector<store::Subtitle> subs;
  auto read = s_.store->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    auto a = q.GetAsset(ctx, {asset, tenant});
    if (!a || a->status != "ready") return Ok();
    auto org = q.GetAssetOrg(ctx, asset, tenant);
    // Only an organisation that was found and is switched off blocks playback; an asset without
    // one plays.
    if (org && !org->enabled) {
      disabled = true;
      return Ok();
    }
    ready = true;
    poster = ThumbFileName(a->poster_key);
    sprite = ThumbFileName(a->sprite_key);
    vtt = ThumbFileName(a->thumbs_vtt_key);
    mp4 = ThumbFileName(a->mp4_key);
    source_key = a->source_key;
    codec = a->video_codec;
    // Renditions and subtitles are extras: if a list can't be read it stays empty and the master
    // playlist is still offered.
    if (auto ro = q.ListRenditionOutputs(ctx, {tenant, asset})) {
      rends = std::move(*ro);
      has_output = !rends.empty();
    }
    if (auto sl = q.ListSubtitles(ctx, {tenant, asset})) subs = std::move(*sl);
    // Without a storage node, or without its row, cdn stays empty and PlaybackBase falls back to
    // the edge.
    if (a->storage_node_id)
      if (auto node = s_.store->queries.GetStorageNode(ctx, *a->storage_node_id)) cdn = node->cdn_url;
    return Ok();
  });
  if (!read) {
    log_.Warn("playback read failed", {{"asset_id", asset.String()}, {"err", read.error().message()}});
    return kit::WriteError(w, 500, "playback failed");
  }
  if (disabled) return kit::WriteError(w, 403, "asset is disabled");
  if (!ready) return kit::WriteError(w, 404, "asset not ready");

  int64_t exp = NowUnix() + kPlaybackTTL;
  std::string a = asset.String();
  std::string token = s_.signer->Sign(a, tenant.String(), TokenIP(r, tenant), exp);
  std::string base = PlaybackBase(cdn, edge_base_url_);
  // url("hls", "master.m3u8") gives base + "/hls/<asset id>/master.m3u8?token=...". The query is
  // already open, so further parameters are appended with "&", as the ClearKey URL below does.
  auto url = [&](const char* kind, const std::string& file) {
    return base + "/" + kind + "/" + a + "/" + file + "?token=" + token;
  };
  // The id too: a viewer who came by slug reports viewing under the id.
  answers::Playback out{.url = url("hls", "master.m3u8"), .asset_id = a};
  // The outputs are encrypted: EME players (hls.js) take the master that
  // signals ClearKey and post their licence request to the licence URL.
  if (has_output) {
    out.clearkey_url = url("hls", "master.m3u8") + "&keyformat=org.w3.clearkey";
    out.licence_url = base + "/clearkey/" + a + "?token=" + token;
  }
  if (!poster.empty()) out.poster_url = url("thumbs", poster);
  if (!sprite.empty()) out.sprite_url = url("thumbs", sprite);
  if (!vtt.empty()) out.thumbs_vtt = url("thumbs", vtt);
  // The capability is looked up only when there is output; without output the second flag is false
  // whatever the tenant may do.
  playtoken::DownloadState dl{
      has_output, has_output && TenantHasCap(s_.capabilities, ctx, tenant, capabilities::kRenditionDownloads)};
  if (!mp4.empty() && playtoken::OffersMP4(dl)) out.mp4_url = url("mp4", mp4);
  // The source is offered only if the download rules allow it, its container and codec are on the
  // playable lists, and its key ends in a file name.
  if (playtoken::OffersSource(dl) && SourcePlayable(source_key, codec) && !ThumbFileName(source_key).empty())
    out.source_url = url("source", ThumbFileName(source_key));
  out.has_output = has_output;
  for (const auto& s : subs)
    out.subtitles.value.push_back({s.lang, s.label, url("subs", ThumbFileName(s.storage_key))});
  if (playtoken::OffersMP4(dl)) {
    std::set<std::string> seen;
    for (const auto& ro : rends) {
      // The file name is derived from the rendition's name alone, so a second row of the same name
      // would repeat the same URL. The first row wins and supplies the height.
      if (!seen.insert(ro.name).second) continue;
      out.renditions.value.push_back(
          {ro.name, static_cast<int64_t>(ro.height), url("mp4", transcode::RenditionMP4FileName(ro.name))});
    }
  }
  out.expires_at = exp;
  kit::WriteJSON(w, 200, out);
}

void PlaybackGroup::ListLive(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  if (!RequireLive(s_.capabilities, w, r)) return;
  auto [limit, offset] = kit::ListParams(r);
  answers::LiveStreams out;
  // limit and offset come from a structured binding, which a lambda can't capture by reference
  // before C++20, hence the named copies.
  auto s = s_.store->WithTenantRead(
      r.Context(), *tenant, [&, limit = limit, offset = offset](store::ReadQueries& q) -> Status {
        VOSTREL_ASSIGN(auto rows, q.ListLiveStreams(r.Context(), {*tenant, limit, offset}));
        for (const auto& ls : rows)
          out.live_streams.push_back({ls.ended_at, ls.id, ls.started_at, ls.status, ls.stream_key_id});
        return Ok();
      });
  if (!s) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

void PlaybackGroup::LivePlayback(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid stream id");
  bool live = false;
  auto read = s_.store->WithTenantTx(r.Context(), *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListLiveStreams(r.Context(), {*tenant, 200, 0}));
    // The list is read for this tenant, so another tenant's stream is not found here. Unknown and
    // ended streams get the same 404.
    for (const auto& ls : rows)
      if (ls.id == *id && ls.status == "live") live = true;
    return Ok();
  });
  if (!read) {
    log_.Warn("live playback read failed", {{"stream_id", id->String()}, {"err", read.error().message()}});
    return kit::WriteError(w, 500, "playback failed");
  }
  if (!live) return kit::WriteError(w, 404, "stream not live");
  int64_t exp = NowUnix() + kPlaybackTTL;
  std::string sid = id->String();
  // Signed as for an asset, with the stream's id in the asset's place, so a token fits one stream
  // only.
  std::string token = s_.signer->Sign(sid, tenant->String(), TokenIP(r, *tenant), exp);
  // Live streams have no storage node and so no CDN to prefer; they come from the edge.
  std::string base = PlaybackBase("", edge_base_url_);
  std::string entry = live_dash_ ? "manifest.mpd" : "master.m3u8";
  kit::WriteJSON(w, 200, answers::LivePlayback{base + "/live/" + sid + "/" + entry + "?token=" + token, false, exp});
}

}  // namespace vostrel::api
