/*
 * Decides which backend serves a storage key by following the asset id in the key to a node row
 * and from there to an S3 or agent client. Router keeps two caches under one mutex: id to backend,
 * which expires, and node to backend, which does not. A null backend means the fallback
 * throughout, so keys without an asset id and lookups that find nothing still get an answer. New
 * ties a Router to a routing backend that asks it for each key.
 */
#include "storagerouter/storagerouter.h"

#include "storage/agent.h"
#include "storage/s3.h"

namespace vostrel::storagerouter {

std::optional<store::StorageNode> NodeForKey(const Context& ctx, const store::Store& st, std::string_view key) {
  auto ak = storage::AssetIDFromKey(key);
  auto tenant = storage::TenantIDFromKey(key);
  if (!ak.found || !tenant) return std::nullopt;
  std::optional<Uuid> node;
  // Row-level security: a key whose tenant does not own the asset finds nothing.
  auto st_tx = st.WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // The kind parsed from the key picks the table query, as live streams and assets record their
    // node separately.
    auto r = ak.kind == "live" ? q.GetLiveStreamStorageNode(ctx, ak.id) : q.GetAssetStorageNode(ctx, ak.id);
    if (!r) return Fail(r.error());
    node = *r;
    return Ok();
  });
  if (!st_tx || !node) return std::nullopt;
  auto row = st.queries.GetStorageNode(ctx, *node);
  if (!row) return std::nullopt;
  return *row;
}

Result<storage::BackendPtr> BackendForNode(const Context& ctx, const store::Store& st, const Uuid& id) {
  VOSTREL_ASSIGN(auto n, st.queries.GetStorageNode(ctx, id));
  if (n.kind == "s3") {
    storage::S3Config c;
    c.endpoint = n.s3_endpoint;
    c.bucket = n.s3_bucket;
    c.access_key = n.s3_access_key;
    c.secret_key = n.s3_secret_key;
    c.region = n.s3_region;
    c.use_ssl = true;
    return storage::NewS3(c);
  }
  return storage::NewAgent(storage::AgentConfig{n.url, n.client_cert, n.client_key, n.ca_cert});
}

Router::Router(const store::Store* st, storage::BackendPtr fallback, std::chrono::nanoseconds ttl, Clock now)
    : st_(st), fallback_(std::move(fallback)), ttl_(ttl), now_fn_(std::move(now)) {}

Result<storage::BackendPtr> Router::resolve(const Context& ctx, std::string_view key) {
  auto ak = storage::AssetIDFromKey(key);
  if (!ak.found) return storage::BackendPtr();
  {
    std::lock_guard lk(mu_);
    auto it = key_node_.find(ak.id);
    // An entry is used only while younger than ttl_. The lock ends with this block, so the lookups
    // below run without it.
    if (it != key_node_.end() && now_fn_() - it->second.at < ttl_) return it->second.be;
  }
  storage::BackendPtr be;
  // Without a store, or when the node is the parent, be stays null and the key goes to the
  // fallback.
  if (st_) {
    auto node = NodeForKey(ctx, *st_, key);
    if (node && !IsParent(*node)) {
      auto b = NodeBackend(ctx, node->id);
      if (b) be = *b;
    }
  }
  std::lock_guard lk(mu_);
  // Null answers are cached too, so keys served by the fallback do not cost a query each time.
  key_node_[ak.id] = CachedNode{be, now_fn_()};
  return be;
}

std::optional<storage::BackendPtr> Router::known(std::string_view key) {
  auto ak = storage::AssetIDFromKey(key);
  if (!ak.found) return storage::BackendPtr();
  std::lock_guard lk(mu_);
  auto it = key_node_.find(ak.id);
  // With a ttl of 30 s, an entry aged 29 s or more is no longer reported. Nothing means "ask
  // resolve", while a null backend is a real answer: use the fallback.
  if (it == key_node_.end() || now_fn_() - it->second.at >= ttl_ - std::chrono::seconds(1)) return std::nullopt;
  return it->second.be;
}

Result<storage::BackendPtr> Router::NodeBackend(const Context& ctx, const Uuid& id) {
  {
    std::lock_guard lk(mu_);
    if (auto it = node_be_.find(id); it != node_be_.end()) return it->second;
  }
  if (!st_) return Fail("storagerouter: no data store");
  VOSTREL_ASSIGN(auto be, BackendForNode(ctx, *st_, id));
  std::lock_guard lk(mu_);
  // The first backend stored wins, so each node keeps one connection pool.
  auto [it, inserted] = node_be_.emplace(id, be);
  return it->second;
}

Result<storage::BackendPtr> Router::BackendOrPrimary(const Context& ctx, const Uuid& id) {
  if (!st_) return Fail("storagerouter: no data store");
  VOSTREL_ASSIGN(auto node, st_->queries.GetStorageNode(ctx, id));
  if (IsParent(node)) return fallback_;
  return NodeBackend(ctx, id);
}

void Router::Forget(const Uuid& id) {
  std::lock_guard lk(mu_);
  // Only the id's route is dropped; the node's backend stays cached for other assets.
  key_node_.erase(id);
}

void Router::UseBackend(const Uuid& node, storage::BackendPtr be) {
  std::lock_guard lk(mu_);
  // Assignment replaces a backend already built, unlike the emplace in NodeBackend. Ids cached by
  // resolve keep the earlier one until their entry expires.
  node_be_[node] = std::move(be);
}

storage::Resolver Router::AsResolver() {
  // Captures a bare this, so the Router must outlive the resolver it hands out.
  return [this](const Context& ctx, std::string_view key) { return resolve(ctx, key); };
}

Routed New(const store::Store* st, storage::BackendPtr primary) {
  auto r = std::make_shared<Router>(st, primary);
  // The lambdas hold the router weakly, so the routing backend does not keep it alive. Once it is
  // gone they answer null, which routes every key to the primary.
  std::weak_ptr<Router> weak = r;
  auto be = storage::NewRouterBackend(
      primary,
      [weak](const Context& ctx, std::string_view key) -> Result<storage::BackendPtr> {
        if (auto rr = weak.lock()) return rr->resolve(ctx, key);
        return storage::BackendPtr();
      },
      [weak](std::string_view key) -> std::optional<storage::BackendPtr> {
        if (auto rr = weak.lock()) return rr->known(key);
        return storage::BackendPtr();
      });
  return {r, be};
}

}  // namespace vostrel::storagerouter
