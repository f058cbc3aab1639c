/*
 * Decides store downloads against the database and counts them afterwards. Resolve reads the file
 * and asset rows, lets the gate decide and fills in what the delivery needs; Report then passes
 * the bytes on and queues genuine downloads for the counting thread. The mutex covers only the
 * queue and the closed flag, never a database write. Close must run while the database is still
 * usable, since it waits for the queue to be written out.
 */
#include "edge/dbstore.h"

#include "storage/keys.h"
#include "store/queries.h"

namespace vostrel::edge {

// Members are built in their declared order: env_ takes the address of plans_, which therefore
// comes before it, and the thread comes last because it uses the mutex, the condition and the
// queue at once.
DBStoreSource::DBStoreSource(const store::Store& st, const std::string& public_key, storage::BackendPtr backend,
                             RecordEgress record_egress, logging::Logger log)
    : st_(st),
      gate_(public_key, ""),
      plans_(&st),
      env_(st, &plans_, kTenantKeep),
      backend_(std::move(backend)),
      record_egress_(std::move(record_egress)),
      log_(std::move(log)),
      counter_([this] { CountLoop(); }) {}

DBStoreSource::~DBStoreSource() { Close(); }

void DBStoreSource::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // The destructor calls Close again after an explicit one; the thread is no longer joinable then,
  // so that call does nothing more.
  if (counter_.joinable()) counter_.join();
}

void DBStoreSource::CountLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closed, and nothing left
    StoreEgress e = std::move(queue_.front());
    queue_.pop_front();
    // The lock is let go during the write, so reports can keep queueing while the database is
    // slow.
    lk.unlock();
    Count(e);
    lk.lock();
  }
}

// A malformed id (400), a missing row (404) and the gate's own denial come back as refusals with a
// status; other database failures are passed on as they are.
Result<StoreResolved> DBStoreSource::Resolve(const Context& ctx, const std::string& id, const StoreTokens& t,
                                             const std::string& ip) {
  auto file = Uuid::Parse(id);
  if (!file) return Fail(Refusal(400, "invalid asset id"));
  auto f = st_.queries.GetStoreFile(ctx, *file);
  if (!f) {
    if (f.error().is(store::kNoRows)) return Fail(Refusal(404, "not found"));
    return Fail(f.error());
  }
  auto a = st_.queries.GetStoreAsset(ctx, {.id = *file, .tenant_id = f->tenant_id});
  if (!a) {
    if (a.error().is(store::kNoRows)) return Fail(Refusal(404, "not found"));
    return Fail(a.error());
  }
  auto d = filestore::Decide(ctx, env_, &gate_, ip, {.pt = t.pt, .ct = t.ct, .dt = t.dt}, *file, *f, *a, Now());
  if (!d.allow) return Fail(Refusal(d.status, d.code));
  StoreResolved r;
  // A file without a stored key gets the one derived from its tenant and id.
  r.object_key = f->object_key.empty() ? storage::AssetKey(f->tenant_id, *file, "file") : f->object_key;
  r.size_bytes = a->size_bytes.value_or(0);
  r.content_type = f->content_type;
  r.filename = f->original_filename;
  r.throttle_bps = d.throttle_bps;
  r.tenant_id = f->tenant_id.String();
  r.asset_id = file->String();
  r.hotlink_enabled = f->hotlink_enabled;
  auto now = std::chrono::steady_clock::now();
  auto embed = embeds_.get(f->tenant_id, now);
  // A failed read of the embed settings does not fail the download: those fields keep their
  // defaults, and as nothing is kept, the next resolve asks again.
  if (!embed)
    if (auto e = st_.queries.GetEmbedAccess(ctx, f->tenant_id)) {
      embed = *e;
      embeds_.put(f->tenant_id, *e, now);
    }
  if (embed) {
    r.embed_enabled = embed->embed_enabled;
    r.embed_domains = embed->embed_domains;
  }
  return r;
}

Result<storage::BackendPtr> DBStoreSource::Storage(const Context&, const StoreResolved&) {
  // The routed backend finds the asset's node from the key.
  return backend_;
}

void DBStoreSource::Report(const Context&, const StoreEgress& e) {
  auto tenant = Uuid::Parse(e.tenant);
  if (!tenant || !Uuid::Parse(e.asset)) return;
  // Bytes are recorded for every report with valid ids, before downloads that are not genuine are
  // left out of the count.
  if (record_egress_) record_egress_(*tenant, e.asset, e.bytes);
  if (!e.real_download) return;
  {
    std::lock_guard lk(mu_);
    if (!closed_ && queue_.size() < kMaxQueued) {
      queue_.push_back(e);
      cv_.notify_one();
      return;
    }
  }
  // With 4096 counts waiting, or after Close, the caller writes the count itself, outside the
  // lock, and waits for it.
  Count(e);
}

void DBStoreSource::Count(const StoreEgress& e) {
  auto tenant = Uuid::Parse(e.tenant);
  auto asset = Uuid::Parse(e.asset);
  if (!tenant || !asset) return;
  // The request is over: the write has a bound of its own.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
  // The plan's expiry as the decision read it (kept): no second read of the plan.
  int32_t days = env_.TransferOf(ctx, *tenant).expiry_days;
  // The bytes went out already: a failed count is logged, not answered.
  if (auto st = filestore::RecordDownload(ctx, st_, *tenant, *asset, e.country, e.device, e.bytes, 1, days); !st)
    log_.Warn("store download count failed", {{"asset", e.asset}, {"err", st.error().message()}});
  cancel();
}

}  // namespace vostrel::edge
