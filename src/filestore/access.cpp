/*
 * Decides whether a shared file may be downloaded, and records the downloads that count. Decide
 * runs Phase1 on the rows and tokens in hand, then PostGates, which asks an AccessEnv for the
 * abuse ratio and the tenant's transfer state. StoreAccessEnv answers from the database and can
 * keep its answers for a while. The first refusal wins, so the order of the tests fixes which
 * status a visitor sees.
 */
#include "filestore/access.h"

#include "plans/plans.h"
#include "store/queries.h"
#include "store/store.h"
#include "wire/json.h"

namespace vostrel::filestore {

namespace {
Decision Refuse(int status, std::string code) {
  Decision d;
  d.status = status;
  d.code = std::move(code);
  return d;
}
// The kind is part of what is checked, so a landing token ("dt") does not pass where an unlock
// token ("pt") is asked for.
bool Valid(const Gate* g, std::string_view kind, const Uuid& file, const std::string& ip, const std::string& tok) {
  return g && !tok.empty() && g->VerifyToken(kind, file.String(), ip, tok);
}
}  // namespace

// The text is parsed as JSON, so 5 is taken while "5" in quotes, 0 and -2 give def.
int64_t PositiveInt(std::string_view text, int64_t def) {
  if (text.empty()) return def;
  auto j = wire::Parse(text);
  if (!j || !j->is_number()) return def;
  auto n = j->as_int();
  return !n || *n <= 0 ? def : *n;
}

// A missing row and a failed read both give def; a caller that must tell them apart has to query
// itself, as AbuseRatio does.
int64_t IntSetting(const Context& ctx, const store::Store& store, const std::string& key, int64_t def) {
  auto v = store.queries.GetSetting(ctx, key);
  return v ? PositiveInt(*v, def) : def;
}

int64_t StoreAccessEnv::AbuseRatio(const Context& ctx) const {
  auto now = std::chrono::steady_clock::now();
  if (keep_ > std::chrono::nanoseconds::zero())
    if (auto kept = ratio_.get(0, now)) return *kept;
  auto v = store_.queries.GetSetting(ctx, "store.abuse_ratio");
  if (!v && !v.error().is(store::kNoRows)) return kDefaultAbuseRatio;  // unreadable: not kept
  // A missing or malformed setting is a definite answer, so its default is kept like a real value.
  int64_t ratio = v ? PositiveInt(*v, kDefaultAbuseRatio) : kDefaultAbuseRatio;
  if (keep_ > std::chrono::nanoseconds::zero()) ratio_.put(0, ratio, now);
  return ratio;
}

// The lambda fills t by reference; t is returned only when the whole transaction succeeded.
Result<AccessEnv::Transfer> StoreAccessEnv::ReadTransfer(const Context& ctx, const Uuid& tenant) const {
  Transfer t;
  VOSTREL_TRY(store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto s, plans_->ReadStoreTransfer(ctx, q, tenant));
    t.exceeded = s.exceeded;
    t.over_cap_mode = s.over_cap_mode;
    t.throttle_bps = s.throttle_bytes_per_sec;
    t.expiry_days = s.expiry_days;
    return Ok();
  }));
  return t;
}

AccessEnv::Transfer StoreAccessEnv::TransferOf(const Context& ctx, const Uuid& tenant) const {
  if (!plans_) return Transfer{};
  auto now = std::chrono::steady_clock::now();
  bool keep = keep_ > std::chrono::nanoseconds::zero();
  if (keep)
    if (auto kept = transfers_.get(tenant, now)) return *kept;
  // Two threads that both miss may both read here; the later put simply stores a newer answer.
  auto t = ReadTransfer(ctx, tenant);
  // A failed read lets the download through unthrottled, and is asked again next time.
  if (!t) return Transfer{};
  if (keep) transfers_.put(tenant, *t, now);
  return *t;
}

// With ratio 3 and 10 views, 30 downloads are still fine and the 31st recorded one makes a
// challenge due.
bool ChallengeDue(const store::StoreFile& f, int64_t ratio) {
  return f.view_count > 0 && f.download_count > ratio * f.view_count;
}

Decision Phase1(const Gate* gate, const std::string& ip, const Tokens& t, const Uuid& file, const store::StoreFile& f,
                const store::GetStoreAssetRow& asset, Time now) {
  if (asset.asset_type != "store" || !asset.enabled) return Refuse(404, "not_found");
  // Tested before the tokens, so nobody is sent to the landing page or asked for a password for an
  // expired file.
  if (f.expires_at && *f.expires_at < now) return Refuse(410, "expired");
  if (!f.hotlink_enabled && !Valid(gate, "dt", file, ip, t.dt)) return Refuse(403, "landing_required");
  if (!f.password_hash.empty() && !Valid(gate, "pt", file, ip, t.pt)) return Refuse(401, "password_required");
  if (auto r = MaxDownloads(f)) return *r;
  Decision ok;
  ok.allow = true;
  return ok;
}

// No limit, or one of 0 or less, means unlimited. With a limit of 5, a count of 4 passes and a
// count of 5 is refused.
std::optional<Decision> MaxDownloads(const store::StoreFile& f) {
  if (f.max_downloads && *f.max_downloads > 0 && f.download_count >= *f.max_downloads)
    return Refuse(410, "max_downloads");
  return std::nullopt;
}

Decision PostGates(const Context& ctx, const AccessEnv& env, const Gate* gate, const std::string& ip,
                   const std::string& ct, const Uuid& file, const store::StoreFile& f) {
  // The view count is tested here as well as in ChallengeDue, to spare the ratio lookup for files
  // without views. The token comes last because it matters only once a challenge is due.
  if (f.view_count > 0 && ChallengeDue(f, env.AbuseRatio(ctx)) && !Valid(gate, "ct", file, ip, ct))
    return Refuse(403, "challenge_required");
  // Looked up after the challenge, so a request refused there costs no transfer read.
  auto tr = env.TransferOf(ctx, f.tenant_id);
  if (tr.exceeded && tr.over_cap_mode == "block") return Refuse(402, "transfer_blocked");
  Decision d;
  d.allow = true;
  d.expiry_days = tr.expiry_days;
  // Over the cap, a mode other than "block" and "throttle" leaves the download at full speed.
  if (tr.exceeded && tr.over_cap_mode == "throttle") d.throttle_bps = tr.throttle_bps;
  return d;
}

Decision Decide(const Context& ctx, const AccessEnv& env, const Gate* gate, const std::string& ip, const Tokens& t,
                const Uuid& file, const store::StoreFile& f, const store::GetStoreAssetRow& asset, Time now) {
  auto d = Phase1(gate, ip, t, file, f, asset, now);
  // A Phase1 refusal returns before env is asked for anything.
  if (!d.allow) return d;
  return PostGates(ctx, env, gate, ip, t.ct, file, f);
}

Status RecordDownload(const Context& ctx, const store::Store& store, const Uuid& tenant, const Uuid& asset,
                      const std::string& country, const std::string& device, int64_t bytes, int64_t n,
                      int32_t expiry_days) {
  // Also keeps the division bytes / n below from dividing by zero.
  if (n < 1) n = 1;
  std::optional<Time> expires;
  if (expiry_days > 0) expires = Now() + std::chrono::hours(24) * expiry_days;
  return store.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.IncStoreFileDownload(ctx, asset));
    VOSTREL_TRY(q.TouchStoreFileDownload(ctx, {.asset_id = asset, .expires_at = expires}));
    // The events share the bytes by whole division: 900 bytes with n 3 gives three events of 300.
    for (int64_t i = 0; i < n; ++i)
      VOSTREL_TRY(q.InsertStoreDownloadEvent(
          ctx, {.tenant_id = tenant, .asset_id = asset, .country = country, .device = device, .bytes = bytes / n}));
    return Ok();
  });
}

}  // namespace vostrel::filestore
