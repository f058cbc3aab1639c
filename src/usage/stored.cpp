/*
 * Measures what a prefix holds by listing its objects and writes the sum to the tenant's records.
 * MeasureStored does the work and returns its errors. The Note functions wrap it for writers,
 * deriving the prefix from a key where needed and turning errors into log lines, while
 * StoredRecount calls it for the prefixes the store reports as due.
 */
#include "usage/stored.h"

#include <condition_variable>
#include <mutex>

#include "base/time.h"
#include "storage/backend.h"
#include "storage/keys.h"
#include "store/store.h"

namespace vostrel::usage {

namespace {
constexpr auto kNoteLimit = std::chrono::seconds(60);

// Any kind but live falls to the asset prefix, so MeasureStored rejects unknown kinds before it
// calls this.
std::string PrefixOf(const Uuid& tenant, std::string_view kind, const Uuid& owner) {
  return kind == kStoredLive ? storage::LivePrefix(tenant, owner) : storage::AssetPrefix(tenant, owner);
}
}  // namespace

Result<int64_t> PrefixBytes(const Context& ctx, storage::Backend& be, std::string_view prefix) {
  VOSTREL_ASSIGN(auto objects, be.ListObjects(ctx, prefix));
  int64_t total = 0;
  for (const auto& o : objects) total += o.size;
  return total;
}

Result<int64_t> MeasureStored(const Context& ctx, const store::Store& st, storage::Backend& be, const Uuid& tenant,
                              std::string_view kind, const Uuid& owner, bool gone) {
  if (kind != kStoredAsset && kind != kStoredLive) return Fail("stored bytes: unknown prefix kind");
  // Taken before the listing, which may miss an object written while it runs. Of two overlapping
  // measures, the one begun at 10:00:05 thus counts as newer than the one begun at 10:00:00, even
  // if it ends first.
  Time began = Now();
  // The listing is finished before the transaction opens, so slow storage does not hold one open.
  VOSTREL_ASSIGN(int64_t bytes, PrefixBytes(ctx, be, PrefixOf(tenant, kind, owner)));
  VOSTREL_TRY(st.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    // A deleted owner whose prefix still holds objects is recorded with its bytes, so leftovers
    // keep counting until they are gone.
    if (gone && bytes == 0)
      return q.DeleteStoredPrefix(
          ctx, {.tenant_id = tenant, .kind = std::string(kind), .owner_id = owner, .measured_at = began});
    return q.RecordStoredPrefix(
        ctx, {.tenant_id = tenant, .kind = std::string(kind), .owner_id = owner, .bytes = bytes, .measured_at = began});
  }));
  return bytes;
}

void NoteStored(const store::Store* st, storage::Backend* be, const Uuid& tenant, std::string_view kind,
                const Uuid& owner, bool gone) {
  if (!st || !be) return;
  // Starts from the background context, so a cancelled request does not cancel the measure; the
  // limit bounds how long a writer can be held up.
  auto [ctx, cancel] = Context::Background().WithTimeout(kNoteLimit);
  auto m = MeasureStored(ctx, *st, *be, tenant, kind, owner, gone);
  cancel();
  if (!m)
    logging::Default().Warn("stored bytes not measured; the re-count will",
                            {{"tenant", tenant}, {"kind", std::string(kind)}, {"owner", owner}, {"err", m.error()}});
}

void NoteStoredKey(const store::Store* st, storage::Backend* be, std::string_view key, bool gone) {
  auto owner = storage::AssetIDFromKey(key);
  auto tenant = storage::TenantIDFromKey(key);
  // Both parts must parse, as the prefix cannot be built from one alone.
  if (!owner.found || !tenant) return;
  NoteStored(st, be, *tenant, owner.kind == "live" ? kStoredLive : kStoredAsset, owner.id, gone);
}

StoredRecount::StoredRecount(const store::Store* st, storage::Backend* be, std::optional<logging::Logger> log,
                             Options o)
    : st_(st), be_(be), log_(std::move(log)), o_(o) {}

int StoredRecount::Pass(const Context& ctx) {
  if (!st_ || !be_) return 0;
  // With the default max_age of 24 hours, a pass at noon asks for measures older than yesterday
  // noon.
  auto due = st_->queries.ListStoredPrefixesDue(
      ctx, {.limit = o_.batch, .before = Now() - std::chrono::duration_cast<std::chrono::microseconds>(o_.max_age)});
  if (!due) {
    if (log_) log_->Warn("stored bytes re-count: listing failed", {{"err", due.error()}});
    return 0;
  }
  int n = 0;
  for (const auto& p : *due) {
    // Looked at between prefixes, so an ended context stops the pass early and the count covers
    // what was done so far.
    if (ctx.Done()) break;
    // gone stays false here, so a prefix found empty is recorded as zero and not dropped.
    auto m = MeasureStored(ctx, *st_, *be_, p.tenant_id, p.kind, p.owner_id);
    if (m) ++n;
    else if (log_)
      log_->Warn("stored bytes re-count: prefix not measured",
                 {{"tenant", p.tenant_id}, {"kind", p.kind}, {"owner", p.owner_id}, {"err", m.error()}});
  }
  return n;
}

void StoredRecount::Run(const Context& ctx, std::chrono::milliseconds period) {
  while (ctx.Sleep(period)) Pass(ctx);
}

}  // namespace vostrel::usage
