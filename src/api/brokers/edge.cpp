/*
 * Answers an edge node's questions about an asset and takes in its egress reports; each handler
 * first turns away a request without an edge node. The asset handlers settle the tenant before
 * reading more, from the verified grant in Resolve and from a lookup by asset id in Playable and
 * PublicResolve, because the transactions run under a tenant. These three share refused(), which
 * writes the refusal itself, so a caller must return at once when it answers true. Both resolves
 * mint a storage grant only after a key was found and refused() let the asset through.
 */
#include "api/brokers/edge.h"

#include "api/answers/brokers.h"
#include "api/brokers/shared.h"
#include "api/guards.h"
#include "api/kit/body.h"
#include "api/kit/reply.h"
#include "base/strings.h"
#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "playgate/playgate.h"
#include "playtoken/playtoken.h"
#include "settingcache/settingcache.h"
#include "storage/keys.h"
#include "store/queries.h"
#include "store/store.h"
#include "usage/usage.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
// Body limits handed to DecodeBody: a resolve carries one token, an egress report a whole list,
// hence sixteen times the room.
constexpr int64_t kResolveCap = 16384;
constexpr int64_t kEgressCap = 262144;
// 2^36 is 68719476736 bytes (64 GiB), and an item of exactly that size still counts. The shift
// needs the 64-bit operand, since 36 exceeds the width of a 32-bit int.
constexpr int64_t kMaxEgressItem = int64_t{1} << 36;

struct ResolveBody {
  std::string playback_token;
  VOSTREL_FIELDS(playback_token)
};

struct EgressItem {
  std::string tenant_id;
  std::string asset_id;
  // Starts at 0, so an item that never sets it falls below the minimum of 1 in Egress and is
  // skipped.
  int64_t bytes = 0;
  VOSTREL_FIELDS(tenant_id, asset_id, bytes)
};
struct EgressBody {
  std::vector<EgressItem> items;
  VOSTREL_FIELDS(items)
};

// The last element of a key path, trailing slashes ignored; "." for none.
std::string LastElement(std::string_view key) {
  key = TrimSlashes(key);
  if (key.empty()) return ".";
  // "subs/en.vtt/" is trimmed to "subs/en.vtt", the last slash is at 4, and the text from 5 on is
  // "en.vtt". A key without a slash comes back whole.
  auto at = key.rfind('/');
  return std::string(at == std::string_view::npos ? key : key.substr(at + 1));
}
}  // namespace

void EdgeBrokerGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (EdgeBrokerGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    // The handler copies m because h is gone once Mount returns, and it keeps this, so the group
    // must outlive the routes.
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("POST /v1/edge-broker/asset/{id}/resolve", {g.Edge()}, h(&EdgeBrokerGroup::Resolve));
  routes.Handle("POST /v1/edge-broker/asset/{id}/public-resolve", {g.Edge()}, h(&EdgeBrokerGroup::PublicResolve));
  routes.Handle("POST /v1/edge-broker/egress", {g.Edge()}, h(&EdgeBrokerGroup::Egress));
  routes.Handle("POST /v1/edge-broker/asset/{id}/playable", {g.Edge()}, h(&EdgeBrokerGroup::Playable));
  routes.Handle("POST /v1/edge-broker/state", {g.Edge()}, h(&EdgeBrokerGroup::State));
}

bool EdgeBrokerGroup::refused(ResponseWriter& w, const Context& ctx, const Uuid& tenant, const Uuid& asset) {
  playgate::State s;
  auto read = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    auto row = q.GetPlaybackState(ctx, asset, tenant);
    // A missing row is not a failure: s keeps its defaults and Decide judges those. Any other
    // error fails the transaction and becomes the 503 below.
    if (!row) return row.error().is(db::kNoRows) ? Ok() : Fail(row.error());
    s = {true, row->enabled, row->taken_down, row->tenant_status};
    return Ok();
  });
  // An unreadable state counts as a refusal, so a database fault never lets an asset play.
  if (!read) {
    log_.Warn("edge broker: playback state failed", {{"asset", asset}, {"err", read.error()}});
    kit::WriteError(w, 503, "playback state unavailable");
    return true;
  }
  auto v = playgate::Decide(s);
  if (v.allowed()) return false;
  kit::WriteError(w, v.status, v.reason);
  return true;
}

void EdgeBrokerGroup::Playable(ResponseWriter& w, Request& r) {
  if (!Guards::EdgeNodeOf(r)) return kit::WriteError(w, 401, "no edge node");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid asset id");
  const Context& ctx = r.Context();
  // The asset's own tenant, whatever token the edge holds.
  auto tenant = store_->queries.GetAssetTenant(ctx, *id);
  if (!tenant) {
    // Only a lookup that found no row is a 404; other errors answer 503, so an outage does not
    // pass for a deleted asset.
    if (!tenant.error().is(db::kNoRows)) return kit::WriteError(w, 503, "playback state unavailable");
    return kit::WriteError(w, 404, "not found");
  }
  if (refused(w, ctx, *tenant, *id)) return;
  kit::WriteJSON(w, 200, answers::Status{"ok"});
}

void EdgeBrokerGroup::State(ResponseWriter& w, Request& r) {
  if (!Guards::EdgeNodeOf(r)) return kit::WriteError(w, 401, "no edge node");
  const Context& ctx = r.Context();
  int64_t epoch = 0;
  if (notices_) {
    auto e = notices_->Epoch(ctx);
    // Answered as an error rather than as epoch 0, which is what the edge gets when there is no
    // notifier.
    if (!e) return kit::WriteError(w, 503, "notices unavailable");
    epoch = *e;
  }
  // Read fresh: another API process may have switched it.
  auto setting = store_->queries.GetSetting(ctx, "platform.maintenance");
  // A failed setting read does not fail the request: the decoder gets an empty string and the
  // epoch still goes out.
  auto m = settingcache::DecodeMaintenance(setting ? *setting : std::string());
  kit::WriteJSON(w, 200, answers::EdgeState{epoch, {m.enabled, m.message}});
}

void EdgeBrokerGroup::Resolve(ResponseWriter& w, Request& r) {
  if (!Guards::EdgeNodeOf(r)) return kit::WriteError(w, 401, "no edge node");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid asset id");
  ResolveBody in;
  if (!kit::DecodeBody(r, in, kResolveCap)) return kit::WriteError(w, 400, "invalid body");
  if (!verifier_) return kit::WriteError(w, 503, "verifier unavailable");
  // No address here: the edge compared the viewer's address before asking.
  auto grant = verifier_->Verify(in.playback_token, "");
  // The token must name the asset in the path, or a token for one asset would fetch another's key.
  // The parsed id is compared, not the raw path text.
  if (!grant || grant->asset != id->String()) return kit::WriteError(w, 403, "invalid playback token");
  auto tenant = Uuid::Parse(grant->tenant);
  if (!tenant) return kit::WriteError(w, 403, "invalid tenant");
  const Context& ctx = r.Context();

  std::string key_hex, iv_hex;
  store::GetAssetRow asset{};
  answers::EdgeResolved out;
  // Each failed read leaves its part of the answer empty.
  auto read = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    if (auto k = q.GetAssetKey(ctx, {.asset_id = *id, .tenant_id = *tenant})) {
      key_hex = k->key_hex;
      iv_hex = k->iv_hex;
    }
    if (auto a = q.GetAsset(ctx, {.id = *id, .tenant_id = *tenant})) {
      asset = std::move(*a);
      // A zero or negative duration is left out of the answer.
      if (asset.duration_secs && *asset.duration_secs > 0) out.duration_secs = asset.duration_secs;
    }
    if (auto rows = q.ListSubtitles(ctx, {.tenant_id = *tenant, .asset_id = *id})) {
      for (const auto& s : *rows) out.subtitles.value.push_back({s.id, s.lang, s.label, LastElement(s.storage_key)});
    }
    if (auto rows = q.ListRenditionOutputs(ctx, {*tenant, *id})) out.has_output = !rows->empty();
    if (auto rows = q.ListReadyUploadedAudioTracks(ctx, *tenant, *id)) {
      for (const auto& a : *rows) out.audio_tracks.value.push_back({a.id, a.lang, a.label});
    }
    return Ok();
  });
  if (!read) log_.Warn("edge resolve: asset reads failed", {{"asset", *id}, {"err", read.error()}});
  // The stricter answers stand when the cache is absent or its lookup fails: bound to the address,
  // no downloads.
  bool ip_bound = true, downloads = false;
  if (capabilities_) {
    if (auto caps = capabilities_->Status(ctx, *tenant)) {
      ip_bound = capabilities::PlaybackIPBound(*caps);
      downloads = capabilities::Has(*caps, capabilities::kRenditionDownloads);
    }
  }
  // The one read Resolve cannot do without; a key read that failed ends here too, as a 404.
  if (key_hex.empty()) return kit::WriteError(w, 404, "asset key not found");
  // No key and no grant for an asset that may not play now.
  if (refused(w, ctx, *tenant, *id)) return;
  auto on = MintAssetGrant(ctx, *store_, storage::AssetPrefix(*tenant, *id), "r", asset);
  if (!on) return kit::WriteError(w, 503, "storage unavailable");
  if (auto e = store_->queries.GetEmbedAccess(ctx, *tenant)) {
    out.embed_enabled = e->embed_enabled;
    out.embed_domains = e->embed_domains;
  }
  out.key_hex = key_hex;
  out.iv_hex = iv_hex;
  out.storage_url = on->url;
  out.storage_token = on->token;
  out.ip_bound = ip_bound;
  // What the edge needs to serve only the downloads the playback answer offers
  // (has_output was read with the asset).
  out.rendition_downloads = downloads;
  kit::WriteJSON(w, 200, out);
}

// Resolves without a playback token, so it serves only tenants whose capabilities do not bind
// playback to an address. An unknown asset, a bound tenant and a missing key all get the same 403,
// which does not tell the caller which it was.
void EdgeBrokerGroup::PublicResolve(ResponseWriter& w, Request& r) {
  if (!Guards::EdgeNodeOf(r)) return kit::WriteError(w, 401, "no edge node");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid asset id");
  const Context& ctx = r.Context();
  const auto& pool = store_->queries;
  auto tenant = pool.GetAssetTenant(ctx, *id);
  if (!tenant) return kit::WriteError(w, 403, "forbidden");
  auto caps = pool.GetTenantCapabilities(ctx, *tenant);
  // Unreadable capabilities count as bound. The order matters, as caps may be dereferenced only
  // once it is known to hold a value.
  if (!caps || capabilities::PlaybackIPBound(caps->data)) return kit::WriteError(w, 403, "forbidden");
  if (refused(w, ctx, *tenant, *id)) return;
  std::string key_hex;
  store::GetAssetRow asset{};
  auto tx = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    if (auto k = q.GetAssetKey(ctx, {.asset_id = *id, .tenant_id = *tenant})) key_hex = k->key_hex;
    if (auto a = q.GetAsset(ctx, {.id = *id, .tenant_id = *tenant})) asset = std::move(*a);
    return Ok();
  });
  // Unlike Resolve, which logs a failed transaction and goes on, this one refuses.
  if (!tx || key_hex.empty()) return kit::WriteError(w, 403, "forbidden");
  auto on = MintAssetGrant(ctx, *store_, storage::AssetPrefix(*tenant, *id), "r", asset);
  if (!on) return kit::WriteError(w, 503, "storage unavailable");
  answers::EdgePublicResolved out{
      .tenant = *tenant, .key_hex = key_hex, .storage_url = on->url, .storage_token = on->token};
  if (auto e = pool.GetEmbedAccess(ctx, *tenant)) {
    out.embed_enabled = e->embed_enabled;
    out.embed_domains = e->embed_domains;
  }
  kit::WriteJSON(w, 200, out);
}

void EdgeBrokerGroup::Egress(ResponseWriter& w, Request& r) {
  if (!Guards::EdgeNodeOf(r)) return kit::WriteError(w, 401, "no edge node");
  EgressBody in;
  if (!kit::DecodeBody(r, in, kEgressCap)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  for (const auto& it : in.items) {
    auto asset = Uuid::Parse(it.asset_id);
    // A bad item is skipped without failing the report: of items with 500, 0 and 68719476737 bytes
    // only the first is recorded, and the answer is still 200.
    if (!asset || it.bytes < 1 || it.bytes > kMaxEgressItem) continue;
    RecordEdgeEgress(ctx, *store_, usage_, *asset, it.bytes, log_);
  }
  kit::WriteJSON(w, 200, answers::Status{"ok"});
}

}  // namespace vostrel::api
