// The edge broker's file-store routes: a broker-mode edge asks whether a
// shared file may be downloaded (the access decision, with the client
// address it saw) and where it lies, and reports what it sent.
#include "api/brokers/edge_store.h"

#include "api/answers/brokers.h"
#include "api/brokers/shared.h"
#include "api/guards.h"
#include "api/kit/body.h"
#include "api/kit/reply.h"
#include "filestore/access.h"
#include "filestore/gate.h"
#include "plans/plans.h"
#include "storage/keys.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "usage/usage.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
constexpr int64_t kStoreResolveCap = 16384;
constexpr int64_t kStoreEgressCap = 262144;
constexpr int64_t kMaxStoreEgressItem = int64_t{1} << 36;
constexpr auto kStoreGrantTTL = std::chrono::seconds(600);

struct StoreResolveBody {
  std::string pt, ct, dt, client_ip;
  bool owed = false;  // the edge's session counted a download it has not wholly sent
  VOSTREL_FIELDS(pt, ct, dt, client_ip, owed)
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

void EdgeStoreBrokerGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  routes.Handle("POST /v1/edge-broker/store/{id}/resolve", {g.EdgeForVisitors()},
                [this](ResponseWriter& w, Request& r) { Resolve(w, r); });
  routes.Handle("POST /v1/edge-broker/store/egress", {g.Edge()},
                [this](ResponseWriter& w, Request& r) { Egress(w, r); });
}

void EdgeStoreBrokerGroup::Resolve(ResponseWriter& w, Request& r) {
  if (!Guards::EdgeNodeOf(r)) return kit::WriteError(w, 401, "no edge node");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid asset id");
  StoreResolveBody in;
  if (!kit::DecodeBody(r, in, kStoreResolveCap)) return kit::WriteError(w, 400, "invalid body");
  if (!visitors_.allow(in.client_ip, std::chrono::steady_clock::now())) {
    w.Header().Set("Retry-After", "1");
    return kit::WriteError(w, 429, "rate limit exceeded");
  }
  const Context& ctx = r.Context();
  const auto& pool = store_->queries;
  auto f = pool.GetStoreFile(ctx, *id);
  if (!f) return kit::WriteError(w, 404, "not found");
  auto a = pool.GetStoreAsset(ctx, {.id = *id, .tenant_id = f->tenant_id});
  if (!a) return kit::WriteError(w, 404, "not found");
  auto d = filestore::Phase1(gate_, in.client_ip, {.pt = in.pt, .ct = in.ct, .dt = in.dt}, *id, *f, *a, Now());
  // The rest of a download already counted goes on past the limit that count reached.
  if (!d.allow && d.code == "max_downloads" && in.owed) d.allow = true;
  if (d.allow) d = filestore::PostGates(ctx, *env_, gate_, in.client_ip, in.ct, *id, *f);
  if (!d.allow) return kit::WriteError(w, d.status, d.code);
  // The grant is for the node that holds the file: its own, else the
  // primary storage, whose record is the parent node.
  auto node = a->storage_node_id ? pool.GetStorageNode(ctx, *a->storage_node_id)
                                 : pool.GetStorageNodeByLabel(ctx, std::string(storagerouter::kParentLabel));
  if (!node) {
    if (!a->storage_node_id) return kit::WriteError(w, 503, "no edge-servable node for this file");
    return kit::WriteError(w, 503, "storage node unavailable");
  }
  std::string key, prefix;
  if (!f->object_key.empty()) {
    key = f->object_key;
    prefix = key.substr(0, key.rfind('/') + 1);
  } else {
    key = storage::AssetKey(f->tenant_id, *id, "file");
    prefix = storage::AssetPrefix(f->tenant_id, *id);
  }
  auto grant = MintNodeGrant(prefix, "r", *node, kStoreGrantTTL);
  if (!grant) return kit::WriteError(w, 503, "storage unavailable");
  answers::EdgeStoreResolved out{.storage_url = grant->url,
                                 .storage_token = grant->token,
                                 .object_key = key,
                                 .size_bytes = a->size_bytes.value_or(0),
                                 .content_type = f->content_type,
                                 .filename = f->original_filename,
                                 .throttle_bps = d.throttle_bps,
                                 .tenant_id = f->tenant_id,
                                 .asset_id = *id,
                                 .hotlink_enabled = f->hotlink_enabled};
  if (auto e = pool.GetEmbedAccess(ctx, f->tenant_id)) {
    out.embed_enabled = e->embed_enabled;
    out.embed_domains = e->embed_domains;
  }
  kit::WriteJSON(w, 200, out);
}

void EdgeStoreBrokerGroup::Egress(ResponseWriter& w, Request& r) {
  if (!Guards::EdgeNodeOf(r)) return kit::WriteError(w, 401, "no edge node");
  StoreEgressBody in;
  if (!kit::DecodeBody(r, in, kStoreEgressCap)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  for (const auto& it : in.items) {
    auto asset = Uuid::Parse(it.asset_id);
    if (!asset || it.bytes < 1 || it.bytes > kMaxStoreEgressItem) continue;
    auto tenant = RecordEdgeEgress(ctx, *store_, usage_, *asset, it.bytes, log_);
    if (!tenant) continue;
    if (!it.real_download) continue;
    // The plan's expiry as the resolves read it (kept a few seconds); 0 without plans.
    int32_t days = env_->TransferOf(ctx, *tenant).expiry_days;
    // The count rises once per item; the events are one per download the edge counted.
    if (auto st = filestore::RecordDownload(ctx, *store_, *tenant, *asset, it.country, it.device, it.bytes,
                                            it.downloads, days);
        !st)
      log_.Warn("edge store egress: count failed", {{"asset", it.asset_id}, {"err", st.error().message()}});
  }
  kit::WriteJSON(w, 200, answers::Status{"ok"});
}

}  // namespace vostrel::api
