// The edge broker: a broker-mode edge has no database, so it asks here for an
// asset's key, a read grant on the node that holds it, the tenant's embed
// settings and the playlist extras, and posts the egress it served.
#include "capabilities/capabilities.h"
#include "api/misc_common.h"
#include "playtoken/playtoken.h"
#include "store/queries.h"
#include "store/store.h"
#include "tenantstatus/tenantstatus.h"
#include "usage/usage.h"

namespace vostrel::api {

namespace {
// Body limits: 16 KiB for a resolve, which carries one token, and 256 KiB for an egress report,
// which carries a list.
constexpr int64_t kResolveCap = 16384;
constexpr int64_t kEgressCap = 262144;
// 2^36 bytes, or 64 GiB. It bounds a single item; the total of a report is not bounded by it.
constexpr int64_t kMaxEgressItem = int64_t{1} << 36;

struct ResolveBody {
  std::string playback_token;
  VOSTREL_FIELDS(playback_token)
};

struct EgressItem {
  std::string tenant_id;
  std::string asset_id;
  int64_t bytes = 0;
  VOSTREL_FIELDS(tenant_id, asset_id, bytes)
};
struct EgressBody {
  std::vector<EgressItem> items;
  VOSTREL_FIELDS(items)
};

// The storage path of one asset, and the scope of the read grants minted below. The closing slash
// ends the scope on a whole path element.
std::string assetPrefix(const Uuid& tenant, const Uuid& asset) {
  return "t/" + tenant.String() + "/assets/" + asset.String() + "/";
}

// The last element of a key path, trailing slashes ignored; "." for none.
std::string lastElement(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  // Both "" and "///" end up here; "a/b/en.vtt" goes on and gives "en.vtt".
  if (key.empty()) return ".";
  auto at = key.rfind('/');
  return std::string(at == std::string_view::npos ? key : key.substr(at + 1));
}

}  // namespace

void Server::mount_edgebroker() {
  if (!deps_.JWT) return;
  // Wraps a member function in edgeAuthMiddleware, so a route registered through it cannot miss
  // the edge check.
  auto guarded = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return edgeAuthMiddleware([this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); });
  };
  handle("POST /v1/edge-broker/asset/{id}/resolve", guarded(&Server::edgeResolveHandler));
  handle("POST /v1/edge-broker/asset/{id}/public-resolve", guarded(&Server::edgePublicResolveHandler));
  handle("POST /v1/edge-broker/egress", guarded(&Server::edgeEgressHandler));
}

// ref is stored with the usage record; edgeEgressHandler passes the asset id as the edge sent it.
void Server::recordEdgeEgress(const Context& ctx, const Uuid& tenant, const std::string& ref, int64_t bytes) const {
  if (!deps_.Usage || bytes <= 0) return;
  // A failed write is logged by the recorder; the report is answered anyway.
  (void)deps_.Usage->Record(ctx, tenant, "egress_bytes", bytes, ref);
}

void Server::edgeResolveHandler(ResponseWriter& w, Request& r) {
  if (!edgeNode(r)) return writeError(w, 401, "no edge node");
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid asset id");
  ResolveBody in;
  if (!misc::readBody(r, kResolveCap, in)) return writeError(w, 400, "invalid body");
  if (!deps_.PlayVerifier) return writeError(w, 503, "verifier unavailable");
  // No address here: the edge compared the viewer's address before asking.
  auto grant = deps_.PlayVerifier->Verify(in.playback_token, "");
  // A valid token is good for one asset only: used on the path of another asset, it is refused
  // like a bad one.
  if (!grant || grant->asset != id->String()) return writeError(w, 403, "invalid playback token");
  // The tenant comes from the verified token, never from the request body, and all the reads below
  // are limited to it.
  auto tenant = Uuid::Parse(grant->tenant);
  if (!tenant) return writeError(w, 403, "invalid tenant");
  // Answered like a missing key, so the edge sees one result for both.
  if (!deps_.Store) return writeError(w, 404, "asset key not found");
  const Context& ctx = r.Context();

  std::string key_hex, iv_hex;
  store::GetAssetRow asset{};
  std::optional<double> duration;
  auto subs = wire::Json::Array();
  auto audio = wire::Json::Array();
  bool has_output = false;
  // Each failed read leaves its part of the answer empty.
  (void)deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    if (auto k = q.GetAssetKey(ctx, {.asset_id = *id, .tenant_id = *tenant})) {
      key_hex = k->key_hex;
      iv_hex = k->iv_hex;
    }
    if (auto a = q.GetAsset(ctx, {.id = *id, .tenant_id = *tenant})) {
      asset = std::move(*a);
      // A zero or negative duration counts as unknown, and duration_secs is then left out of the
      // answer.
      if (asset.duration_secs && *asset.duration_secs > 0) duration = asset.duration_secs;
    }
    if (auto rows = q.ListSubtitles(ctx, {.tenant_id = *tenant, .asset_id = *id})) {
      for (const auto& s : *rows)
        subs.push(wire::Json::Object({{"id", s.id.String()},
                                      {"lang", s.lang},
                                      {"label", s.label},
                                      {"vtt_file", lastElement(s.storage_key)}}));
    }
    // True once at least one rendition output is listed; a failed read leaves it false.
    if (auto rows = q.ListRenditionOutputs(ctx, {*tenant, *id})) has_output = !rows->empty();
    if (auto rows = q.ListReadyUploadedAudioTracks(ctx, *tenant, *id)) {
      for (const auto& a : *rows)
        audio.push(wire::Json::Object({{"id", a.id.String()}, {"lang", a.lang}, {"label", a.label}}));
    }
    return Ok();
  });
  // The strict values stand when there is no capability service or its lookup fails: playback
  // stays bound to the address and downloads stay off.
  bool ip_bound = true, downloads = false;
  if (deps_.Capabilities) {
    if (auto caps = deps_.Capabilities->Status(ctx, *tenant)) {
      ip_bound = capabilities::PlaybackIPBound(*caps);
      downloads = capabilities::Has(*caps, capabilities::kRenditionDownloads);
    }
  }
  // The key is the one read the answer cannot do without. Testing it before the grant is minted
  // means no storage token is issued for an asset that has no key.
  if (key_hex.empty()) return writeError(w, 404, "asset key not found");
  // The pair holds the storage URL and the token, read-only and limited to this asset's prefix.
  // The asset row goes along with it, still in its default state if its read failed.
  auto grant_on = mintScopedStorageToken(ctx, assetPrefix(*tenant, *id), "r", asset);
  if (!grant_on) return writeError(w, 503, "storage unavailable");
  bool embed_enabled = false;
  std::string embed_domains;
  // A failed read leaves embedding disabled with no domains, and the resolve still succeeds.
  if (auto e = deps_.Store->Queries.GetEmbedAccess(ctx, *tenant)) {
    embed_enabled = e->embed_enabled;
    embed_domains = e->embed_domains;
  }

  auto out = wire::Json::Object({{"key_hex", key_hex},
                                 {"iv_hex", iv_hex},
                                 {"storage_url", grant_on->first},
                                 {"storage_token", grant_on->second},
                                 {"embed_enabled", embed_enabled},
                                 {"embed_domains", embed_domains}});
  // These three keys are present only when there is something to report, so the edge must treat
  // their absence as none. The other keys are always sent.
  if (duration) out.add("duration_secs", *duration);
  if (!subs.items().empty()) out.add("subtitles", std::move(subs));
  if (!audio.items().empty()) out.add("audio_tracks", std::move(audio));
  out.add("ip_bound", ip_bound);
  // What the edge needs to serve only the downloads the playback answer offers.
  out.add("has_output", has_output);
  out.add("rendition_downloads", downloads);
  misc::answer(w, 200, out);
}

// Resolves without a playback token, and so only for tenants whose playback is not bound to an
// address. With no token to name the tenant, it is looked up from the asset. Unknown asset, bound
// tenant and missing key all give the same 403, so the caller cannot tell them apart.
void Server::edgePublicResolveHandler(ResponseWriter& w, Request& r) {
  if (!edgeNode(r)) return writeError(w, 401, "no edge node");
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid asset id");
  if (!deps_.Store) return writeError(w, 403, "forbidden");
  const Context& ctx = r.Context();
  const auto& pool = deps_.Store->Queries;
  auto tenant = pool.GetAssetTenant(ctx, *id);
  if (!tenant) return writeError(w, 403, "forbidden");
  auto caps = pool.GetTenantCapabilities(ctx, *tenant);
  // A failed capability read refuses as well: without it the tenant cannot be shown to be unbound.
  if (!caps || capabilities::PlaybackIPBound(caps->data)) return writeError(w, 403, "forbidden");
  std::string key_hex;
  store::GetAssetRow asset{};
  auto tx = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    if (auto k = q.GetAssetKey(ctx, {.asset_id = *id, .tenant_id = *tenant})) key_hex = k->key_hex;
    // Unlike the key, a missing asset row does not end the request; the default row goes on to the
    // grant.
    if (auto a = q.GetAsset(ctx, {.id = *id, .tenant_id = *tenant})) asset = std::move(*a);
    return Ok();
  });
  if (!tx || key_hex.empty()) return writeError(w, 403, "forbidden");
  auto grant_on = mintScopedStorageToken(ctx, assetPrefix(*tenant, *id), "r", asset);
  if (!grant_on) return writeError(w, 503, "storage unavailable");
  bool embed_enabled = false;
  std::string embed_domains;
  if (auto e = pool.GetEmbedAccess(ctx, *tenant)) {
    embed_enabled = e->embed_enabled;
    embed_domains = e->embed_domains;
  }
  // ip_unbound is a constant because the check above lets no bound tenant get this far. The tenant
  // is included since it was found here and not taken from the request.
  misc::answer(w, 200, wire::Json::Object({{"ip_unbound", true},
                                           {"tenant", tenant->String()},
                                           {"key_hex", key_hex},
                                           {"storage_url", grant_on->first},
                                           {"storage_token", grant_on->second},
                                           {"embed_enabled", embed_enabled},
                                           {"embed_domains", embed_domains}}));
}

void Server::edgeEgressHandler(ResponseWriter& w, Request& r) {
  if (!edgeNode(r)) return writeError(w, 401, "no edge node");
  EgressBody in;
  if (!misc::readBody(r, kEgressCap, in)) return writeError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  // Items stand alone: a bad one is skipped and the rest are still recorded, and the answer is 200
  // either way.
  for (const auto& it : in.items) {
    auto asset = Uuid::Parse(it.asset_id);
    // The range includes both ends: 1 and 2^36 bytes count, while 0 and 2^36 + 1 are skipped.
    if (!asset || it.bytes < 1 || it.bytes > kMaxEgressItem || !deps_.Store) continue;
    // Charged to the asset's own tenant, whatever the edge put in tenant_id.
    auto tenant = deps_.Store->Queries.GetAssetTenant(ctx, *asset);
    if (!tenant) continue;
    // Items are not merged: two for the same asset are passed to the recorder as two records.
    recordEdgeEgress(ctx, *tenant, it.asset_id, it.bytes);
  }
  misc::answer(w, 200, wire::Json::Object({{"status", "ok"}}));
}

}  // namespace vostrel::api
