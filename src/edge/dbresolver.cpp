/*
 * Answers the edge's questions with database reads. Rows that belong to a tenant are read inside
 * that tenant's transaction, whose callback fills a local of the calling method; capabilities, an
 * asset's tenant and storage node rows are read straight from the pool. How a failure shows
 * depends on the question: keys, quota and download state return the error, a master goes out with
 * what was read, and unbound and node lookups give an empty answer. Only storage nodes are kept
 * between calls, in a map under its own mutex.
 */
#include "edge/dbresolver.h"

#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "logging/logging.h"
#include "storage/backend.h"

namespace vostrel::edge {

// The key is looked up by asset and tenant together, and a failed read, a missing row included,
// comes back as the error rather than as an empty key.
Result<std::string> DBResolver::AssetKeyHex(const Context& ctx, const Uuid& asset, const Uuid& tenant) {
  std::string hex;
  VOSTREL_TRY(st_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto row, q.GetAssetKey(ctx, store::GetAssetKeyParams{asset, tenant}));
    hex = row.key_hex;
    return Ok();
  }));
  return hex;
}

Result<std::string> DBResolver::LiveKeyHex(const Context& ctx, const Uuid& stream, const Uuid& tenant) {
  std::string hex;
  VOSTREL_TRY(st_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto row, q.GetLiveKey(ctx, store::GetLiveKeyParams{stream, tenant}));
    hex = row.key_hex;
    return Ok();
  }));
  return hex;
}

void DBResolver::Master(const Context& ctx, const Uuid& tenant, const Uuid& asset, std::vector<SubtitleRef>& subs,
                        std::vector<AudioGroupRef>& audio, double& duration_secs) {
  // Lists read before a failure are kept and the master goes out without
  // the rest: degraded, and said so in the log. A missing duration only
  // means nothing is metered up front.
  auto st = st_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    // A failed read here is passed over without ending the transaction's callback: the caller's
    // duration keeps its value and the lists are still read.
    if (auto a = q.GetAsset(ctx, store::GetAssetParams{asset, tenant}); a && a->duration_secs)
      duration_secs = *a->duration_secs;
    VOSTREL_ASSIGN(auto srows, q.ListSubtitles(ctx, store::ListSubtitlesParams{tenant, asset}));
    for (const auto& s : srows) subs.push_back({s.id.String(), s.lang, s.label});
    // The subtitles are already in the caller's list by now, so a failure here costs only the
    // audio groups.
    VOSTREL_ASSIGN(auto arows, q.ListReadyUploadedAudioTracks(ctx, tenant, asset));
    for (const auto& a : arows) audio.push_back({a.id.String(), a.lang, a.label});
    return Ok();
  });
  if (!st)
    logging::Default().Warn("master served without its subtitle or audio groups: database read failed",
                            {{"asset", asset}, {"err", st.error()}});
}

// The subtitle is found by its own id and the tenant. The asset argument only selects whose
// duration is returned, while asset_id in the record is the one stored in the subtitle's row, so
// the two can differ. A failed duration read leaves that field unset and the call still succeeds.
Result<SubtitleRecord> DBResolver::Subtitle(const Context& ctx, const Uuid& tenant, const Uuid& subtitle,
                                            const Uuid& asset) {
  SubtitleRecord rec;
  VOSTREL_TRY(st_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto s, q.GetSubtitle(ctx, store::GetSubtitleParams{subtitle, tenant}));
    rec.asset_id = s.asset_id;
    rec.storage_key = s.storage_key;
    if (auto a = q.GetAsset(ctx, store::GetAssetParams{asset, tenant})) rec.duration_secs = a->duration_secs;
    return Ok();
  }));
  return rec;
}

// Each step that fails returns the empty answer, so a database error looks the same to the caller
// as an asset that may not be played unbound. The flag is set only once the tenant, its capability
// and the key have all been read.
UnboundInfo DBResolver::Unbound(const Context& ctx, const Uuid& asset) {
  // The asset and tenant tables answer on the pool; asset_keys only inside
  // the tenant's transaction, so the key is read there.
  auto tenant = st_->queries.GetAssetTenant(ctx, asset);
  if (!tenant) return {};
  auto caps = st_->queries.GetTenantCapabilities(ctx, *tenant);
  if (!caps || !capabilities::Has(caps->data, "ip_unbound_playback")) return {};
  auto key = AssetKeyHex(ctx, asset, *tenant);
  if (!key) return {};
  UnboundInfo i;
  i.tenant_id = tenant->String();
  i.key_hex = *key;
  i.unbound = true;
  return i;
}

Result<bool> DBResolver::EgressSpent(const Context& ctx, const Uuid& tenant) {
  bool spent = false;
  VOSTREL_TRY(st_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    // The built-in limit, 10 GiB, stands only when the tenant has no plan row; another error on
    // the plan read is returned, so that an outage is not taken for the free plan.
    int64_t limit = kFreePlanEgressBytes;
    auto plan = q.GetTenantPlan(ctx, tenant);
    if (plan) {
      limit = plan->egress_bytes;
    } else if (!plan.error().is(db::kNoRows)) {
      return Fail(plan.error());
    }
    // A limit of zero or less means no cap, and the usage is then not summed at all.
    if (limit <= 0) return Ok();
    // From the first day of the current month, 00:00 UTC.
    auto now = std::chrono::system_clock::now();
    std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
    // Year and month are kept and the day is set to 1: 17 May at 13:45 gives 1 May at 00:00.
    auto start = std::chrono::sys_days{ymd.year() / ymd.month() / 1};
    Time since = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::sys_time<std::chrono::seconds>(
        std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch())));
    VOSTREL_ASSIGN(auto sums, q.SumUsageSince(ctx, store::SumUsageSinceParams{tenant, since}));
    for (const auto& s : sums) {
      // Reaching the limit exactly already counts as spent.
      if (s.metric == "egress_bytes" && s.total >= limit) spent = true;
    }
    return Ok();
  }));
  return spent;
}

// Reads the tenant and the id out of a key shaped t/tenant/assets/id or t/tenant/live/id, with
// whatever follows ignored, so all the segments of one asset share one kept answer. Keys of
// another shape, or with ids that do not parse, get no node and never reach the database.
std::optional<NodeDelivery> DBResolver::NodeFor(const Context& ctx, std::string_view key) {
  auto seg = storage::SplitKey(key);
  if (seg.size() < 4 || seg[0] != "t" || (seg[2] != "assets" && seg[2] != "live")) return std::nullopt;
  auto tenant = Uuid::Parse(seg[1]);
  auto id = Uuid::Parse(seg[3]);
  if (!tenant || !id) return std::nullopt;
  bool asset = seg[2] == "assets";
  if (node_ttl_.count() <= 0) return LookupNode(ctx, *tenant, asset, *id);
  // The tenant is part of the key's path and of the row-level check, so it is
  // part of the cache key too.
  std::string ck = (asset ? "a" : "l") + id->String() + tenant->String();
  auto now = now_();
  {
    // The lock covers the map only and is released during the database lookup. Two requests that
    // miss together may both ask, and the later one to finish overwrites the other's entry.
    std::lock_guard lk(node_mu_);
    if (auto it = nodes_.find(ck); it != nodes_.end() && now < it->second.expires) return it->second.node;
  }
  auto node = LookupNode(ctx, *tenant, asset, *id);
  if (ctx.Done()) return node;  // an answer cut short is not kept
  std::lock_guard lk(node_mu_);
  // At the bound the whole map is emptied rather than searched for old entries; the cost is one
  // new lookup for each key still in use.
  if (nodes_.size() >= 16384) nodes_.clear();
  // An empty answer is kept as well, whether there is no node or the read failed, and holds for
  // the same time. The expiry counts from before the lookup.
  nodes_[ck] = NodeEntry{node, now + node_ttl_};
  return node;
}

// Goes in two steps: the node's id from the asset or stream row inside the tenant's transaction,
// then the node's own row from the pool. A failed read at either step and an absent node all end
// as no node.
std::optional<NodeDelivery> DBResolver::LookupNode(const Context& ctx, const Uuid& tenant, bool asset, const Uuid& id) {
  std::optional<Uuid> node;
  auto st = st_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(node, asset ? q.GetAssetStorageNode(ctx, id) : q.GetLiveStreamStorageNode(ctx, id));
    return Ok();
  });
  if (!st || !node) return std::nullopt;
  auto row = st_->queries.GetStorageNode(ctx, *node);
  if (!row) return std::nullopt;
  return NodeDelivery{row->serve_mode, row->public_url, row->cdn_url, row->read_token_key};
}

// Needs both reads to succeed: the capability from the pool, and whether at least one rendition
// output is listed for the asset. If either fails the caller gets the error, not a half-filled
// state.
Result<playtoken::DownloadState> DBResolver::Downloads(const Context& ctx, const Uuid& tenant, const Uuid& asset) {
  playtoken::DownloadState d;
  VOSTREL_ASSIGN(auto caps, st_->queries.GetTenantCapabilities(ctx, tenant));
  d.rendition_downloads = capabilities::Has(caps.data, capabilities::kRenditionDownloads);
  VOSTREL_TRY(st_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListRenditionOutputs(ctx, {tenant, asset}));
    d.has_output = !rows.empty();
    return Ok();
  }));
  return d;
}

}  // namespace vostrel::edge
