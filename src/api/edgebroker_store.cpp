// The edge broker's file-store routes: a broker-mode edge asks whether a
// shared file may be downloaded (the access decision, with the client
// address it saw) and where it lies, and reports what it sent.
#include "filestore/access.h"
#include "filestore/gate.h"
#include "api/misc_common.h"
#include "plans/plans.h"
#include "storage/keys.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "usage/usage.h"

namespace vostrel::api {

namespace {
constexpr int64_t kStoreResolveCap = 16384;
constexpr int64_t kStoreEgressCap = 262144;
// The most bytes one reported item may carry: 2^36 = 68,719,476,736, or 64 GiB. The egress handler
// skips an item above this instead of refusing the whole batch.
constexpr int64_t kMaxStoreEgressItem = int64_t{1} << 36;
// How long the edge can use the storage token for one file: 600 seconds, well under the two-hour
// default in kGrantTTL.
constexpr auto kStoreGrantTTL = std::chrono::seconds(600);

struct StoreResolveBody {
  std::string pt, ct, dt, client_ip;
  VOSTREL_FIELDS(pt, ct, dt, client_ip)
};
struct StoreEgressItem {
  std::string asset_id;
  int64_t bytes = 0;
  bool real_download = false;
  std::string country, device;
  int64_t downloads = 0;
  VOSTREL_FIELDS(asset_id, bytes, real_download, country, device, downloads)
};
struct StoreEgressBody {
  std::vector<StoreEgressItem> items;
  VOSTREL_FIELDS(items)
};
}  // namespace

// Works from the asset id alone: the file row names the tenant, and the asset and embed lookups
// then use that tenant. The access decision comes before the node lookup and the token, so a
// refused client causes no grant and the edge is not told where the file lies.
void Server::edgeStoreResolveHandler(ResponseWriter& w, Request& r) {
  if (!edgeNode(r)) return writeError(w, 401, "no edge node");
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid asset id");
  StoreResolveBody in;
  if (!misc::readBody(r, kStoreResolveCap, in)) return writeError(w, 400, "invalid body");
  if (!deps_.Store) return writeError(w, 404, "not found");
  const Context& ctx = r.Context();
  const auto& pool = deps_.Store->Queries;
  auto f = pool.GetStoreFile(ctx, *id);
  if (!f) return writeError(w, 404, "not found");
  auto a = pool.GetStoreAsset(ctx, {.id = *id, .tenant_id = f->tenant_id});
  if (!a) return writeError(w, 404, "not found");
  filestore::StoreAccessEnv env(*deps_.Store, deps_.Plans);
  // The address checked is the one the edge reports, since the peer of this request is the edge
  // itself. A refusal goes back with the status and code that Decide chose.
  auto d = filestore::Decide(ctx, env, deps_.StoreGate, in.client_ip, {.pt = in.pt, .ct = in.ct, .dt = in.dt}, *id, *f,
                             *a, Now());
  if (!d.allow) return writeError(w, d.status, d.code);
  // The grant is for the node that holds the file: its own, else the
  // primary storage, whose record is the parent node.
  auto node = a->storage_node_id ? pool.GetStorageNode(ctx, *a->storage_node_id)
                                 : pool.GetStorageNodeByLabel(ctx, std::string(storagerouter::kParentLabel));
  if (!node) {
    // Both cases answer 503. The text tells a file with no node of its own, for which no parent
    // record was found, from one whose named node could not be loaded.
    if (!a->storage_node_id) return writeError(w, 503, "no edge-servable node for this file");
    return writeError(w, 503, "storage node unavailable");
  }
  std::string key, prefix;
  // The grant covers a prefix, not a single key, so one is cut from the stored key: "a/b/file.bin"
  // has its last slash at index 3, and substr(0, 4) gives "a/b/". A file without a stored key gets
  // both from the tenant and asset ids.
  if (!f->object_key.empty()) {
    key = f->object_key;
    prefix = key.substr(0, key.rfind('/') + 1);
  } else {
    key = storage::AssetKey(f->tenant_id, *id, "file");
    prefix = storage::AssetPrefix(f->tenant_id, *id);
  }
  auto grant = mintNodeScopedStorageTokenTTL(prefix, "r", kStoreGrantTTL, *node);
  if (!grant) return writeError(w, 503, "storage unavailable");
  bool embed_enabled = false;
  std::string embed_domains;
  if (auto e = pool.GetEmbedAccess(ctx, f->tenant_id)) {
    embed_enabled = e->embed_enabled;
    embed_domains = e->embed_domains;
  }
  misc::answer(w, 200,
               wire::Json::Object({{"storage_url", grant->first},
                                   {"storage_token", grant->second},
                                   {"object_key", key},
                                   {"size_bytes", a->size_bytes.value_or(0)},
                                   {"content_type", f->content_type},
                                   {"filename", f->original_filename},
                                   {"throttle_bps", d.throttle_bps},
                                   {"tenant_id", f->tenant_id.String()},
                                   {"asset_id", id->String()},
                                   {"hotlink_enabled", f->hotlink_enabled},
                                   {"embed_enabled", embed_enabled},
                                   {"embed_domains", embed_domains}}));
}

void Server::edgeStoreEgressHandler(ResponseWriter& w, Request& r) {
  if (!edgeNode(r)) return writeError(w, 401, "no edge node");
  StoreEgressBody in;
  if (!misc::readBody(r, kStoreEgressCap, in)) return writeError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  // Items stand alone: one that is malformed, out of range or without a tenant is passed over, and
  // the edge still gets 200 for the batch.
  for (const auto& it : in.items) {
    auto asset = Uuid::Parse(it.asset_id);
    if (!asset || it.bytes < 1 || it.bytes > kMaxStoreEgressItem || !deps_.Store) continue;
    auto tenant = deps_.Store->Queries.GetAssetTenant(ctx, *asset);
    if (!tenant) continue;
    // Traffic is recorded before the real_download test, so bytes sent for other requests count as
    // egress without raising the download count.
    recordEdgeEgress(ctx, *tenant, asset->String(), it.bytes);
    if (!it.real_download) continue;
    // Zero is what RecordDownload receives when there is no plan service or the transaction fails;
    // the download is counted either way.
    int32_t days = 0;
    if (deps_.Plans) {
      auto tx = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
        days = deps_.Plans->StoreExpiryDays(ctx, q, *tenant);
        return Ok();
      });
      if (!tx) days = 0;
    }
    // The count rises once per item; the events are one per download the edge counted.
    if (auto st = filestore::RecordDownload(ctx, *deps_.Store, *tenant, *asset, it.country, it.device, it.bytes,
                                            it.downloads, days);
        !st)
      logger_.Warn("edge store egress: count failed", {{"asset", it.asset_id}, {"err", st.error().message()}});
  }
  misc::answer(w, 200, wire::Json::Object({{"status", "ok"}}));
}

}  // namespace vostrel::api
