// HLS and DASH playlists and segments, thumbnails, subtitles and audio
// renditions of an asset.
#include <cmath>
#include <memory>
#include <string>

#include "edge/resolve.h"
#include "edge/rewrite.h"
#include "edge/routes/routes.h"
#include "storage/keys.h"

namespace vostrel::edge {

namespace {

// Larger playlists are rewritten per request rather than kept.
constexpr size_t kMaxKeptPlaylist = 1 << 20;

// The up-front egress of an unbound asset's playback: its duration at
// 5 Mbit/s (625,000 bytes a second), rounded up to a whole byte.
int64_t UnboundMasterEgress(double duration_secs) {
  // The negated test also catches NaN, which `duration_secs <= 0` would let through to the cast. A
  // zero, negative or NaN duration yields 0 bytes.
  if (!(duration_secs > 0)) return 0;
  // One minute gives 60 * 625,000 = 37,500,000 bytes. A fraction counts as a whole byte: 1.0000001
  // s comes to 625,000.0625 and is charged as 625,001.
  return static_cast<int64_t>(std::ceil(duration_secs * 5'000'000 * 0.125));
}

// Handlers keep no state between requests beyond what k_ holds. Each one settles who is asking and
// whether the file name is acceptable before it builds a storage key, because the name becomes
// part of that key.
class PlaybackGroup : public RouteGroup {
 public:
  explicit PlaybackGroup(const Kit& kit) : k_(kit) {}

  Status Mount(http::Mux& mux) override {
    // Turns a member function into the handler the mux stores. The closures capture `this`, so the
    // group has to live as long as the mux can call its routes.
    auto route = [this](void (PlaybackGroup::*f)(http::ResponseWriter&, http::Request&)) {
      return [this, f](http::ResponseWriter& w, http::Request& r) { (this->*f)(w, r); };
    };
    // hls and dash, registered with true, put http::HandOff, AskSource or ReadsLocally ahead of
    // calls that may wait. The three handlers registered with false read without such a guard, so
    // a route's flag and its handler's body have to change together.
    VOSTREL_TRY(HandleGet(mux, k_, "/hls/{asset}/{file...}", true, route(&PlaybackGroup::hls)));
    VOSTREL_TRY(HandleGet(mux, k_, "/dash/{asset}/{file}", true, route(&PlaybackGroup::dash)));
    VOSTREL_TRY(HandleGet(mux, k_, "/thumbs/{asset}/{file}", false, route(&PlaybackGroup::thumb)));
    VOSTREL_TRY(HandleGet(mux, k_, "/subs/{asset}/{file}", false, route(&PlaybackGroup::subtitle)));
    return HandleGet(mux, k_, "/audio/{asset}/{id}/{file}", false, route(&PlaybackGroup::audio));
  }

 private:
  void hls(http::ResponseWriter& w, http::Request& r);
  void MediaOrMaster(http::ResponseWriter& w, http::Request& r, const std::string& asset, const std::string& file,
                     const playtoken::Grant& g);
  void UnboundSegment(http::ResponseWriter& w, http::Request& r, const std::string& asset, const std::string& file,
                      std::string_view ctype);
  void dash(http::ResponseWriter& w, http::Request& r);
  void thumb(http::ResponseWriter& w, http::Request& r);
  void subtitle(http::ResponseWriter& w, http::Request& r);
  void ServeSubtitlePlaylist(http::ResponseWriter& w, http::Request& r, const std::string& tenant,
                             const std::string& asset, const std::string& sub);
  void audio(http::ResponseWriter& w, http::Request& r);

  Kit k_;
};

// Serves playlists and segments under one pattern. A playlist needs a grant; a segment without one
// falls back to UnboundSegment, which lets it out if the asset plays unbound.
void PlaybackGroup::hls(http::ResponseWriter& w, http::Request& r) {
  if (k_.gates.Check(w, r)) return;
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  // {file...} may contain slashes, as in "720p/1.m4s", so the single-segment check of the other
  // handlers would not fit. Any ".." is refused wherever it stands, even inside a name like
  // "a..b.ts", and so is a leading slash. An empty name passes here and gets its 404 from the
  // suffix test.
  if (file.find("..") != std::string::npos || (!file.empty() && file[0] == '/'))
    return http::Error(w, "not found", 404);
  std::string_view ctype;
  if (HasSuffix(file, ".m3u8")) ctype = "application/vnd.apple.mpegurl";
  else if (HasSuffix(file, ".m4s")) ctype = "video/iso.segment";
  else if (HasSuffix(file, ".mp4")) ctype = "video/mp4";
  else if (HasSuffix(file, ".ts")) ctype = "video/mp2t";
  else return http::Error(w, "not found", 404);
  // verify is not given the response, so a missing or bad token is not yet an answer: the unbound
  // path may still apply. g points into what v holds, so v must stay in scope for as long as g is
  // used.
  auto v = k_.gates.verify(r, asset);
  const Granted* g = v ? v->get() : nullptr;
  if (g && !k_.gates.playable(w, r.Context(), *g)) return;

  if (HasSuffix(file, ".m3u8")) {
    if (!g) return http::Error(w, "forbidden", 403);
    return MediaOrMaster(w, r, asset, file, *g);
  }
  // Only .m4s, .mp4 and .ts names get this far without a grant.
  if (!g) return UnboundSegment(w, r, asset, file, ctype);
  auto b = k_.source.Back(r.Context(), asset, r.Query("token"));
  if (!b) return Refuse(w, b.error());
  std::string key = storage::AssetKey(g->tenant, asset, "hls/" + file);
  k_.delivery.Deliver(w, r, g->tenant, asset, b->res.ip_bound, key, ctype);
}

// Checks run from cheap to costly: key format, quota (master only), backing, embedding page,
// address binding, and only then the playlist text. That text comes from the kept copies or from
// storage, and is rewritten so that its URLs carry this request's token.
void PlaybackGroup::MediaOrMaster(http::ResponseWriter& w, http::Request& r, const std::string& asset,
                                  const std::string& file, const playtoken::Grant& g) {
  std::string token = r.Query("token");
  auto format = ParseKeyFormat(r.Query("keyformat"));
  if (!format) return http::Error(w, "unknown keyformat", 400);
  bool clearkey = *format == KeyFormat::kClearKey;
  // Just the top-level name counts. Something like "720p/master.m3u8" is handled as a media
  // playlist.
  bool master = file == "master.m3u8";
  // The master's quota check and groups ask the database.
  if (master && http::HandOff(w)) return;
  // The quota is asked at the start of a playback, so a viewer whose master was already served is
  // not stopped by this check at the next media playlist.
  if (master && k_.source.EgressBlocked(r.Context(), g.tenant)) return http::Error(w, "egress quota exceeded", 402);
  auto b = k_.source.Back(r.Context(), asset, token);
  if (!b) return Refuse(w, b.error());
  // Must stay ahead of the kept-playlist lookup, or a hit would be sent to a page that may not
  // embed the asset.
  if (auto why = k_.source.HotlinkBlocked(r, b->res); !why.empty()) return http::Error(w, why, 403);
  // An empty result means there is nothing left to do on this pass, so the handler returns without
  // writing. The lambda may be called with either Wait value and must not have side effects of its
  // own.
  auto bound = AskSource(w, [&](Wait wait) { return k_.source.IPBound(r.Context(), asset, b->res, wait); });
  if (!bound) return;
  bool ip_bound = *bound;
  std::string key = storage::AssetKey(g.tenant, asset, "hls/" + file);
  if (!b->backend) return http::Error(w, "not found", 404);
  std::string out;
  // A media playlist kept from an earlier request needs only this token.
  bool splice = !master && k_.playlists.enabled() && SpliceableToken(token);
  // Each key format's rewrite is kept apart; a line break is in no storage key.
  std::string clearkey_key;
  if (clearkey) clearkey_key = key + "\n" + std::string(kClearKeyFormat);
  // The get and the put below must use this same name. It is a reference to one of two locals,
  // both of which live to the end of the call.
  const std::string& kept_as = clearkey ? clearkey_key : key;
  std::shared_ptr<const PlaylistCache::Entry> kept;
  if (splice) kept = k_.playlists.get(kept_as, k_.gates.now());
  if (kept) {
    // An entry holds two texts without a token: stamped takes it in the segment URLs as well as
    // the key URL, plain in the key URL alone. Binding is looked up per request, so one entry
    // serves either answer.
    out = (ip_bound ? kept->stamped : kept->plain).With(token);
    return k_.delivery.WritePlaylist(w, g.tenant, asset, out, g.exp);
  }
  if (!Delivery::ReadsLocally(w, b->backend, key)) return;
  auto rd = b->backend->Get(r.Context(), key);
  if (!rd) return http::Error(w, "not found", 404);
  bool complete = true;
  // A read cut short clears `complete`. The text is still rewritten for this viewer, but it is not
  // kept for others.
  std::string body = ReadWhole(**rd, &complete);
  (void)(*rd)->Close();
  if (master) {
    // The key format asked for is handed on to the media playlists the master names.
    out = RewriteMasterPlaylist(body, clearkey ? token + "&keyformat=" + std::string(kClearKeyFormat) : token);
    std::vector<SubtitleRef> subs;
    std::vector<AudioGroupRef> audio;
    // Has to run before the metering below: in direct mode b->res starts out empty, and this call
    // is what fills in duration_secs.
    k_.source.Master(r.Context(), g.tenant, asset, b->res, subs, audio);
    if (!subs.empty()) out = InjectSubtitleGroups(out, subs, k_.base_url + "/subs/" + asset, token);
    if (!audio.empty()) out = InjectAudioGroups(out, audio, k_.base_url + "/audio/" + asset, token);
    k_.delivery.WritePlaylist(w, g.tenant, asset, out, g.exp);
    // The segments of an unbound asset need no token, so a CDN in front of
    // the edge may serve them all: the whole playback is metered here.
    if (!ip_bound) k_.source.MeterEgress(g.tenant, asset, UnboundMasterEgress(b->res.duration_secs));
    return;
  }
  // Ends at "token=" on purpose. The splice works on a URL without a token, so that the kept text
  // belongs to no single viewer; the token is appended further down for the unkept path.
  std::string key_url = k_.base_url + (clearkey ? "/clearkey/" : "/key/") + asset + "?token=";
  // A body of exactly 1,048,576 bytes is still kept; one byte more goes to the per-request
  // rewrite.
  if (splice && complete && body.size() <= kMaxKeptPlaylist) {
    auto stamped = CMAFMediaSplice(body, key_url, true, *format);
    auto plain = CMAFMediaSplice(body, key_url, false, *format);
    // Both texts are needed for an entry. If either splice gives nothing, control falls through to
    // the full rewrite.
    if (stamped && plain) {
      auto e = std::make_shared<PlaylistCache::Entry>(PlaylistCache::Entry{std::move(*stamped), std::move(*plain)});
      // Taken before the put, which moves e away.
      out = (ip_bound ? e->stamped : e->plain).With(token);
      k_.playlists.put(kept_as, std::move(e), k_.gates.now());
      return k_.delivery.WritePlaylist(w, g.tenant, asset, out, g.exp);
    }
  }
  key_url += token;
  // An unbound asset passes an empty token here, so that its segment URLs stay the same for all
  // viewers and a shared cache can hold them.
  out = RewriteCMAFMediaPlaylist(body, key_url, ip_bound ? token : std::string(), *format);
  k_.delivery.WritePlaylist(w, g.tenant, asset, out, g.exp);
}

// A segment without a valid token: served when the asset plays unbound.
void PlaybackGroup::UnboundSegment(http::ResponseWriter& w, http::Request& r, const std::string& asset,
                                   const std::string& file, std::string_view ctype) {
  // There is no grant here, so the tenant, the storage and the right to play all come from the
  // kept Unbound answer instead of a token.
  auto u = AskSource(w, [&](Wait wait) { return k_.source.Unbound(r.Context(), asset, wait); });
  if (!u) return;
  const UnboundInfo& info = *u;
  if (!info.unbound) return http::Error(w, "forbidden", 403);
  // The gate is asked by tenant and asset, since hls ran its own playable check only for a request
  // with a grant.
  if (!k_.gates.playable(w, r.Context(), info.tenant_id, asset)) return;
  auto placed = k_.source.UnboundBackend(info);
  if (!placed) return Refuse(w, placed.error());
  const storage::BackendPtr& be = *placed;
  std::string key = storage::AssetKey(info.tenant_id, asset, "hls/" + file);
  w.Header().Set("Cache-Control", kImmutable);
  if (!be) return http::Error(w, "not found", 404);
  if (!Delivery::ReadsLocally(w, be, key)) return;
  auto rd = be->Get(r.Context(), key);
  if (!rd) return http::Error(w, "not found", 404);
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", ctype);
  int64_t n = Delivery::Send(w, r, *be, key, **rd);
  // Charges the count Send returns, not the object's size, so a range or a broken connection costs
  // what was sent.
  k_.source.MeterEgress(info.tenant_id, asset, n);
  (void)(*rd)->Close();
}

void PlaybackGroup::dash(http::ResponseWriter& w, http::Request& r) {
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  // Admit answers a refused request itself. Unlike hls, there is no path without a token here.
  auto g = k_.gates.Admit(w, r, asset);
  if (!g) return;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  bool mpd = HasSuffix(file, ".mpd");
  if (!mpd && !HasSuffix(file, ".m4s") && !HasSuffix(file, ".mp4")) return http::Error(w, "not found", 404);
  // Only this exact name is checked against the quota; another .mpd name skips it but is served
  // the same way.
  if (file == "manifest.mpd") {
    // The quota check asks the database.
    if (http::HandOff(w)) return;
    if (k_.source.EgressBlocked(r.Context(), g->tenant)) return http::Error(w, "egress quota exceeded", 402);
  }
  auto b = k_.source.Back(r.Context(), asset, r.Query("token"));
  if (!b) return Refuse(w, b.error());
  // Asked for the manifest and the segments alike.
  if (auto why = k_.source.HotlinkBlocked(r, b->res); !why.empty()) return http::Error(w, why, 403);
  std::string key = storage::AssetKey(g->tenant, asset, "dash/" + file);
  if (mpd) {
    if (!b->backend) return http::Error(w, "not found", 404);
    if (!Delivery::ReadsLocally(w, b->backend, key)) return;
    auto rd = b->backend->Get(r.Context(), key);
    if (!rd) return http::Error(w, "not found", 404);
    w.Header().Set("Content-Type", "application/dash+xml");
    // The manifest goes out as stored, with no token written into it, and is metered by the bytes
    // copied.
    int64_t n = Delivery::Copy(w, **rd);
    k_.source.MeterEgress(g->tenant, asset, n);
    (void)(*rd)->Close();
    return;
  }
  // The type is set on the response here, so Deliver is passed an empty one.
  w.Header().Set("Content-Type", HasSuffix(file, ".m4s") ? "video/iso.segment" : "video/mp4");
  k_.delivery.Deliver(w, r, g->tenant, asset, b->res.ip_bound, key, {});
}

void PlaybackGroup::thumb(http::ResponseWriter& w, http::Request& r) {
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  auto g = k_.gates.Admit(w, r, asset);
  if (!g) return;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  std::string_view ctype;
  if (HasSuffix(file, ".jpg") || HasSuffix(file, ".jpeg")) ctype = "image/jpeg";
  else if (HasSuffix(file, ".vtt")) ctype = "text/vtt";
  else return http::Error(w, "not found", 404);
  w.Header().Set("Content-Type", ctype);
  std::string key = storage::AssetKey(g->tenant, asset, "thumbs/" + file);
  // A track is rewritten in memory, while a picture goes out through Deliver unchanged.
  if (ctype == "text/vtt") {
    // The track names its pictures; each gets this request's token.
    auto b = k_.source.Back(r.Context(), asset, r.Query("token"));
    if (!b) return Refuse(w, b.error());
    if (!b->backend) return http::Error(w, "not found", 404);
    auto rd = b->backend->Get(r.Context(), key);
    if (!rd) return http::Error(w, "not found", 404);
    std::string body = ReadWhole(**rd);
    (void)(*rd)->Close();
    // Holds the token: kept by the viewer's browser only.
    w.Header().Set("Cache-Control", "private, max-age=3600");
    w.WriteHeader(200);
    // Taken after the header, so the difference covers the body alone. If the counter goes from
    // 200 to 1,700, 1,500 bytes are metered.
    int64_t before = w.BytesWritten();
    (void)w.Write(RewriteThumbnailVTT(body, r.Query("token")));
    k_.source.MeterEgress(g->tenant, asset, w.BytesWritten() - before);
    return;
  }
  // Pictures hold no token, so shared caches may keep them for a day. The false passed to Deliver
  // stands where hls passes ip_bound, whatever the asset's own binding is.
  w.Header().Set("Cache-Control", "public, max-age=86400");
  k_.delivery.Deliver(w, r, g->tenant, asset, false, key, {});
}

// One route, two origins: a .vtt is read from storage, while a .m3u8 has no stored file and is
// built from the subtitle's record.
void PlaybackGroup::subtitle(http::ResponseWriter& w, http::Request& r) {
  std::string asset = r.PathValue("asset"), file = r.PathValue("file");
  auto g = k_.gates.Admit(w, r, asset);
  if (!g) return;
  if (!SafeSegment(file)) return http::Error(w, "not found", 404);
  if (HasSuffix(file, ".m3u8")) {
    w.Header().Set("Cache-Control", PlaylistCacheControl(g->exp));
    // Cuts the five characters of ".m3u8", leaving the subtitle's id: a 41-character name leaves a
    // 36-character UUID.
    return ServeSubtitlePlaylist(w, r, g->tenant, asset, file.substr(0, file.size() - 5));
  }
  if (!HasSuffix(file, ".vtt")) return http::Error(w, "not found", 404);
  w.Header().Set("Content-Type", "text/vtt");
  w.Header().Set("Cache-Control", "public, max-age=86400");
  k_.delivery.Deliver(w, r, g->tenant, asset, false, storage::AssetKey(g->tenant, asset, "subs/" + file), {});
}

void PlaybackGroup::ServeSubtitlePlaylist(http::ResponseWriter& w, http::Request& r, const std::string& tenant,
                                          const std::string& asset, const std::string& sub) {
  // All three ids must parse in either mode, although the broker source matches the text of `sub`
  // and ignores the parsed values. A bad tenant comes from the grant, not the path, hence 403
  // instead of 404.
  auto sid = Uuid::Parse(sub);
  if (!sid) return http::Error(w, "not found", 404);
  auto tid = Uuid::Parse(tenant);
  if (!tid) return http::Error(w, "forbidden", 403);
  auto aid = Uuid::Parse(asset);
  if (!aid) return http::Error(w, "not found", 404);
  auto f = k_.source.Subtitle(r, asset, sub, *tid, *sid, *aid);
  if (!f) return Refuse(w, f.error());
  w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.WriteHeader(200);
  (void)w.Write(SubtitlePlaylist(f->duration, f->ref, r.Query("token")));
}

void PlaybackGroup::audio(http::ResponseWriter& w, http::Request& r) {
  std::string asset = r.PathValue("asset"), id = r.PathValue("id"), file = r.PathValue("file");
  auto g = k_.gates.Admit(w, r, asset);
  if (!g) return;
  if (!SafeSegment(file) || (!HasSuffix(file, ".m3u8") && !HasSuffix(file, ".ts")))
    return http::Error(w, "not found", 404);
  // The id becomes a directory in the storage key, so it has to be a UUID and not free text.
  if (!Uuid::Parse(id)) return http::Error(w, "not found", 404);
  std::string token = r.Query("token");
  auto b = k_.source.Back(r.Context(), asset, token);
  if (!b) return Refuse(w, b.error());
  std::string key = storage::AssetKey(g->tenant, asset, "audio/" + id + "/" + file);
  if (HasSuffix(file, ".ts")) return k_.delivery.Deliver(w, r, g->tenant, asset, false, key, "video/mp2t");
  if (!b->backend) return http::Error(w, "not found", 404);
  auto rd = b->backend->Get(r.Context(), key);
  if (!rd) return http::Error(w, "not found", 404);
  std::string body = ReadWhole(**rd);
  (void)(*rd)->Close();
  // The token is passed whatever the asset's binding, where MediaOrMaster leaves it out of an
  // unbound asset's segment URLs. The text therefore belongs to one viewer, and its cache lifetime
  // is derived from the grant's expiry.
  std::string out = RewriteMediaPlaylist(body, k_.base_url + "/key/" + asset + "?token=" + token, token);
  w.Header().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.Header().Set("Cache-Control", PlaylistCacheControl(g->exp));
  w.WriteHeader(200);
  (void)w.Write(out);
}

}  // namespace

// The class is local to this file, so callers reach it only through RouteGroup.
std::unique_ptr<RouteGroup> NewPlaybackGroup(const Kit& kit) { return std::make_unique<PlaybackGroup>(kit); }

}  // namespace vostrel::edge
