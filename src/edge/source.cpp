/*
 * Answers what the edge's routes ask about an asset: where its objects are read, how they go out,
 * which key opens them and whether playback is bound to an address. NewSource picks one of two
 * implementations, one asking the resolver and a single backend, the other asking the broker and
 * opening the storage its answer names. Unbound is shared by both and keeps what the subclass's
 * AskUnbound returns. Lookups given Wait::kNo fail with kNotKept where they would have to wait,
 * and the caller is expected to repeat them with kYes.
 */
#include "edge/source.h"

#include "edge/gates.h"
#include "edge/resolve.h"
#include "embedguard/embedguard.h"
#include "storage/keys.h"

namespace vostrel::edge {

namespace {

// Carries the kind's address as well as its name, which is what lets a caller tell this from a
// real refusal with error().is(kNotKept).
std::unexpected<Error> NotKept() { return Fail(kNotKept.name, &kNotKept); }

// The broker could not answer, or named a storage that cannot be reached.
std::unexpected<Error> Unavailable() { return Fail(Refusal(502, "edge broker unavailable")); }

}  // namespace

Source::Source(const Options& o) : unbound_(4096, std::chrono::seconds(30), o.cache_clock) {}

// Only a miss reaches AskUnbound, and only when the caller may wait.
Result<UnboundInfo> Source::Unbound(const Context& ctx, const std::string& asset, Wait wait) {
  if (auto hit = unbound_.get(asset)) return *hit;
  if (wait == Wait::kNo) return NotKept();
  UnboundInfo info = AskUnbound(ctx, asset);
  // A negative answer is stripped of whatever else it carried, so no caller can pick up a tenant
  // or storage from it. It is then kept like a positive one, and repeated requests for a bound
  // asset do not ask again.
  if (!info.unbound) info = UnboundInfo{};
  unbound_.put(asset, info);
  return info;
}

// A broker wins even when a resolver and backend are also set.
std::unique_ptr<Source> NewSource(const Options& o, const Gates& gates) {
  if (o.broker) return std::make_unique<BrokerSource>(o);
  return std::make_unique<DirectSource>(o, gates);
}

// ---- direct mode ----

DirectSource::DirectSource(const Options& o, const Gates& gates)
    : Source(o),
      gates_(gates),
      resolver_(o.resolver),
      backend_(o.backend),
      record_egress_(o.record_egress),
      keep_(o.decision_ttl.count() > 0),
      nodes_(o.decision_ttl, 16384),
      keys_(o.decision_ttl, 16384) {}

// An id that is not a UUID counts as not unbound and never reaches the resolver.
UnboundInfo DirectSource::AskUnbound(const Context& ctx, const std::string& asset) {
  auto id = Uuid::Parse(asset);
  return id ? resolver_->Unbound(ctx, *id) : UnboundInfo{};
}

// Cannot fail and does not wait. Resolved is empty here, so callers must not take the binding or
// duration from it: IPBound and Master supply those in this mode.
Result<Backing> DirectSource::Back(const Context&, const std::string&, const std::string&) {
  return Backing{Resolved{}, backend_};
}

Result<std::optional<NodeDelivery>> DirectSource::NodeFor(const Context& ctx, const std::string& key, Wait wait) {
  auto seg = storage::SplitKey(key);
  std::string ck;
  // The first four parts name the asset, so all its files share one kept answer:
  // "t/T/k/I/hls/1.m4s" and "t/T/k/I/hls/2.m4s" both give "t/T/k/I". A shorter key leaves ck empty
  // and is asked about every time.
  if (seg.size() >= 4) ck = seg[0] + "/" + seg[1] + "/" + seg[2] + "/" + seg[3];
  bool keep = keep_ && !ck.empty();
  if (keep) {
    // There are two layers of optional: the outer says whether an answer is kept, the inner
    // whether there is a node. A kept "no node" is a hit too.
    if (auto hit = nodes_.get(ck, gates_.now())) return std::move(*hit);
  }
  if (wait == Wait::kNo) return NotKept();
  auto node = resolver_->NodeFor(ctx, key);
  if (keep && !ctx.Done()) nodes_.put(ck, node, gates_.now());  // an answer cut short is not kept
  return node;
}

Result<std::string> DirectSource::AssetKeyHex(const Context& ctx, const Uuid& asset, const Uuid& tenant, Wait wait) {
  const TenantAsset ck{tenant, asset};
  if (keep_) {
    if (auto hit = keys_.get(ck, gates_.now())) return std::move(*hit);
  }
  if (wait == Wait::kNo) return NotKept();
  auto hex = resolver_->AssetKeyHex(ctx, asset, tenant);
  // Only a key that was found is kept, so an asset whose key appears later is not held back by an
  // earlier failure.
  if (keep_ && hex) keys_.put(ck, *hex, gates_.now());
  return hex;
}

// Chooses between a redirect to a node and proxying from the backend. Proxying is the fallback: if
// no URL results or the object's size cannot be read, the object is still served that way.
Result<Placement> DirectSource::Place(const http::Request& r, const std::string&, const std::string& key, Wait wait) {
  const Context& ctx = r.Context();
  const storage::BackendPtr& be = backend_;
  VOSTREL_ASSIGN(auto node, NodeFor(ctx, key, wait));
  // No node, an empty mode and "proxy" all skip to the proxied placement, which needs no further
  // lookup. With the node's answer kept, such a request completes even under Wait::kNo.
  if (node && !node->serve_mode.empty() && node->serve_mode != "proxy") {
    // A redirect asks the node for the object's size and the database for the quota.
    if (wait == Wait::kNo) return NotKept();
    // Passed as a callable, so a URL valid for 180 seconds is signed only if ResolveDelivery asks
    // for one.
    auto presign = [&]() -> Result<std::string> { return be->PresignGet(ctx, key, std::chrono::seconds(180)); };
    auto url = ResolveDelivery(*node, key, presign, Now());
    if (url) {
      if (auto info = be->Stat(ctx, key)) return Placement{be, *url, info->size};
    }
  }
  return Placement{be, "", 0};
}

Result<storage::BackendPtr> DirectSource::UnboundBackend(const UnboundInfo&) { return backend_; }

// The Resolved argument is ignored because Back leaves it empty; the kept Unbound answer is
// negated instead. A kNotKept error passes through to the caller.
Result<bool> DirectSource::IPBound(const Context& ctx, const std::string& asset, const Resolved&, Wait wait) {
  VOSTREL_ASSIGN(auto u, Unbound(ctx, asset, wait));
  return !u.unbound;
}

void DirectSource::Master(const Context& ctx, const std::string& tenant, const std::string& asset, Resolved& res,
                          std::vector<SubtitleRef>& subs, std::vector<AudioGroupRef>& audio) {
  // If either id does not parse, the lists and the duration stay as the caller gave them.
  auto tid = Uuid::Parse(tenant), aid = Uuid::Parse(asset);
  if (tid && aid) resolver_->Master(ctx, *tid, *aid, subs, audio, res.duration_secs);
}

Result<std::pair<std::string, bool>> DirectSource::Key(const http::Request& r, const std::string&, const Uuid& aid,
                                                       const Uuid& tid, Wait wait) {
  auto hex = AssetKeyHex(r.Context(), aid, tid, wait);
  // kNotKept must pass unchanged, or the route would answer 404 where it should ask again on a
  // worker. Any other failure becomes the 404 below.
  if (!hex && hex.error().is(kNotKept)) return Fail(hex.error());
  if (!hex) return Fail(Refusal(404, "no key"));
  // The token may be bound to one address: no shared cache may keep the key.
  return std::pair{std::move(*hex), true};
}

Result<std::string> DirectSource::LicenceKey(const http::Request& r, const std::string&, const Uuid& aid,
                                             const Uuid& tid) {
  // Goes to the resolver directly, past the kept keys that Key uses.
  auto k = resolver_->AssetKeyHex(r.Context(), aid, tid);
  if (!k) return Fail(Refusal(404, "no key"));
  return k;
}

std::optional<playtoken::DownloadState> DirectSource::Downloads(const Context& ctx, const std::string& tenant,
                                                                const std::string& asset, const std::string&) {
  auto tid = Uuid::Parse(tenant);
  auto aid = Uuid::Parse(asset);
  if (!tid || !aid) return std::nullopt;
  auto d = resolver_->Downloads(ctx, *tid, *aid);
  if (!d) return std::nullopt;
  return *d;
}

Result<SubtitleFile> DirectSource::Subtitle(const http::Request& r, const std::string&, const std::string&,
                                            const Uuid& tid, const Uuid& sid, const Uuid& aid) {
  auto rec = resolver_->Subtitle(r.Context(), tid, sid, aid);
  // The record must also belong to the asset in the path. A subtitle of another asset gets the
  // same 404 as an unknown one.
  if (!rec || rec->asset_id != aid) return Fail(Refusal(404, "not found"));
  SubtitleFile out;
  size_t slash = rec->storage_key.rfind('/');
  // Keeps the last path part, because the playlist refers to a file beside itself: "x/subs/en.vtt"
  // becomes "en.vtt". A key without a slash is used whole.
  out.ref = slash == std::string::npos ? rec->storage_key : rec->storage_key.substr(slash + 1);
  // A missing or non-positive duration leaves the default of 0.
  if (rec->duration_secs && *rec->duration_secs > 0) out.duration = *rec->duration_secs;
  return out;
}

std::string DirectSource::HotlinkBlocked(const http::Request&, const Resolved&) const { return ""; }

bool DirectSource::EgressBlocked(const Context& ctx, std::string_view tenant) const {
  auto id = Uuid::Parse(tenant);
  if (!id) return false;
  auto spent = resolver_->EgressSpent(ctx, *id);
  // No answer counts as not spent, so a failed lookup does not stop playback.
  return spent && *spent;
}

void DirectSource::MeterEgress(const std::string& tenant, const std::string& asset, int64_t bytes) const {
  // Drops empty counts, such as the 0 computed for a master whose duration is unknown.
  if (bytes <= 0) return;
  auto id = Uuid::Parse(tenant);
  if (!id) return;
  record_egress_(*id, asset, bytes);
}

// ---- broker mode ----

BrokerSource::BrokerSource(const Options& o)
    : Source(o),
      broker_(o.broker),
      segments_(std::make_shared<ObjectCache>(o.segment_cache_ttl, o.segment_cache_bytes, o.segment_cache_object,
                                              o.cache_clock)) {}

UnboundInfo BrokerSource::AskUnbound(const Context& ctx, const std::string& asset) {
  return broker_->PublicResolve(ctx, asset);
}

// The token selects the answer, and the answer names both the storage and the credentials to open
// it. Failure of either step gives the same 502.
Result<Backing> BrokerSource::Back(const Context& ctx, const std::string& asset, const std::string& token) {
  auto res = broker_->Resolve(ctx, asset, token);
  if (!res) return Unavailable();
  auto be = broker_->Scoped(res->storage_url, res->storage_token);
  if (!be) return Unavailable();
  return Backing{std::move(*res), std::move(*be)};
}

// Used for keys and licences, so that a page barred from embedding the asset cannot obtain its key
// either.
Result<Backing> BrokerSource::ResolveChecked(const http::Request& r, const std::string& asset) {
  VOSTREL_ASSIGN(auto b, Back(r.Context(), asset, r.Query("token")));
  if (auto why = HotlinkBlocked(r, b.res); !why.empty()) return Fail(Refusal(403, why));
  return b;
}

// Every broker lookup waits: its routes start on a worker (StartsInline).
Result<Placement> BrokerSource::Place(const http::Request& r, const std::string& asset, const std::string& key,
                                      Wait wait) {
  if (wait == Wait::kNo) return NotKept();
  VOSTREL_ASSIGN(auto b, Back(r.Context(), asset, r.Query("token")));
  // A segment is fetched by every viewer within seconds of the others, so one
  // read serves them all (a replaced one shows within the keep). Kept per
  // scope and token: a kept segment goes only to requests that could read it.
  if (key.ends_with(".m4s") || key.ends_with(".ts"))
    return Placement{CachedReads(b.backend, segments_, b.res.storage_url + '\n' + b.res.storage_token), "", 0};
  // Other objects, such as playlists and .mp4 files, are read from the scoped storage without the
  // shared segment cache.
  return Placement{b.backend, "", 0};
}

Result<storage::BackendPtr> BrokerSource::UnboundBackend(const UnboundInfo& info) {
  auto sc = broker_->Scoped(info.storage_url, info.storage_token);
  if (!sc) return Unavailable();
  return *sc;
}

// Back has already fetched the answer, so this never waits and Wait is ignored.
Result<bool> BrokerSource::IPBound(const Context&, const std::string&, const Resolved& res, Wait) {
  return res.ip_bound;
}

void BrokerSource::Master(const Context&, const std::string&, const std::string&, Resolved& res,
                          std::vector<SubtitleRef>& subs, std::vector<AudioGroupRef>& audio) {
  // Appends to the caller's lists. The duration needs no work, as the broker's answer already
  // holds it in res.
  for (const auto& s : res.subtitles) subs.push_back({s.id, s.lang, s.label});
  for (const auto& a : res.audio_tracks) audio.push_back({a.id, a.lang, a.label});
}

Result<std::pair<std::string, bool>> BrokerSource::Key(const http::Request& r, const std::string& asset, const Uuid&,
                                                       const Uuid&, Wait wait) {
  if (wait == Wait::kNo) return NotKept();
  VOSTREL_ASSIGN(auto b, ResolveChecked(r, asset));
  return std::pair{std::move(b.res.key_hex), b.res.ip_bound};
}

Result<std::string> BrokerSource::LicenceKey(const http::Request& r, const std::string& asset, const Uuid&,
                                             const Uuid&) {
  VOSTREL_ASSIGN(auto b, ResolveChecked(r, asset));
  // The move is explicit because a member of a local is not moved implicitly on return.
  return std::move(b.res.key_hex);
}

std::optional<playtoken::DownloadState> BrokerSource::Downloads(const Context& ctx, const std::string&,
                                                                const std::string& asset, const std::string& token) {
  auto b = Back(ctx, asset, token);
  if (!b) return std::nullopt;
  return playtoken::DownloadState{b->res.has_output, b->res.rendition_downloads};
}

Result<SubtitleFile> BrokerSource::Subtitle(const http::Request& r, const std::string& asset, const std::string& sub,
                                            const Uuid&, const Uuid&, const Uuid&) {
  VOSTREL_ASSIGN(auto b, Back(r.Context(), asset, r.Query("token")));
  SubtitleFile out;
  for (const auto& s : b.res.subtitles) {
    if (s.id == sub) {
      out.ref = s.vtt_file;
      break;
    }
  }
  // Covers both an id that is not listed and a listed subtitle without a file name.
  if (out.ref.empty()) return Fail(Refusal(404, "not found"));
  if (b.res.duration_secs > 0) out.duration = b.res.duration_secs;
  return out;
}

std::string BrokerSource::HotlinkBlocked(const http::Request& r, const Resolved& res) const {
  return embedguard::Check(r.Header().Get("Origin"), r.Header().Get("Referer"), r.Host(), res.embed_enabled,
                           res.embed_domains);
}

void BrokerSource::MeterEgress(const std::string& tenant, const std::string& asset, int64_t bytes) const {
  broker_->ReportEgress(tenant, asset, bytes);
}

}  // namespace vostrel::edge
