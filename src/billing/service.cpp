/*
 * Reads and writes the billing settings and turns a Patreon membership into a plan. The typed
 * readers share one path: Setting fetches the text, wire::Unmarshal decodes it, and a missing or
 * undecodable value gives a default instead of an error. Patreon secrets are sealed just before
 * the write and opened just after the read, so callers on both sides handle plain text.
 */
#include "billing/service.h"

#include <set>

#include "base/strings.h"
#include "plans/plans.h"
#include "store/store.h"
#include "wire/json.h"

namespace vostrel::billing {

namespace {

constexpr std::string_view kSealedPrefix = "v1:";

}  // namespace

// Trimming comes before the checks, so a label of only spaces counts as empty and the ids "a" and
// "a " are duplicates. Limits count bytes, not characters.
std::optional<std::string> CheckManualConfig(ManualConfig& c) {
  if (c.instructions.size() > 2000) return "instructions too long";
  if (c.methods && c.methods->size() > 10) return "too many methods";
  if (!c.methods) return std::nullopt;
  std::set<std::string> seen;
  for (auto& m : *c.methods) {
    m.id = std::string(TrimSpace(m.id));
    m.label = std::string(TrimSpace(m.label));
    m.account = std::string(TrimSpace(m.account));
    if (m.id.empty() || m.label.empty()) return "method id and label required";
    if (m.id.size() > 40 || m.label.size() > 80 || m.account.size() > 120) return "method field too long";
    if (!seen.insert(m.id).second) return "duplicate method id";
  }
  return std::nullopt;
}

// An entry with an empty plan is passed over like a missing one: {"t1":"","default":"pro"} gives
// an active patron of t1 "pro".
std::string PlanForTier(const TierMap& m, const patreon::Membership& ms) {
  if (ms.patron_status == "active_patron") {
    if (auto it = m.find(ms.tier_id); it != m.end() && !it->second.empty()) return it->second;
    if (auto it = m.find("default"); it != m.end() && !it->second.empty()) return it->second;
  }
  return "free";
}

Options DefaultReturnURLs(Options o, std::string_view app_base_url) {
  std::string base(app_base_url);
  base.resize(TrimSlashes(base).size());
  if (o.success_url.empty()) o.success_url = base + "/billing";
  if (o.cancel_url.empty()) o.cancel_url = base + "/billing";
  return o;
}

Service::Service(const store::Store& st, Registry gateways, const logging::Logger& log, email::Sender* mail, Options o)
    : st_(st), gateways_(std::move(gateways)), processor_(st, log, mail), opts_(std::move(o)) {}

Time Service::Now() const { return opts_.clock ? opts_.clock() : vostrel::Now(); }

std::string Service::Setting(const Context& ctx, const std::string& key) const {
  auto v = st_.queries.GetSetting(ctx, key);
  return v ? *v : std::string();
}

SeedPrices Service::Seeds(const Context& ctx) const { return plans::SeedPrices(ctx, st_.queries); }

std::optional<Price> Service::ResolvePrice(const Context& ctx, const std::string& plan, std::string currency) const {
  if (currency.empty()) currency = "USD";
  auto amount = Resolve(Setting(ctx, kPricesKey), Seeds(ctx), plan, currency);
  if (!amount) return std::nullopt;
  return Price{*amount, currency};
}

ManualConfig Service::Manual(const Context& ctx) const {
  ManualConfig c;
  std::string raw = Setting(ctx, kManualKey);
  // A failed decode returns a fresh value, not c, so no half-filled config gets out.
  if (raw.empty() || !wire::Unmarshal(raw, c)) return ManualConfig{};
  return c;
}

PlanMetaMap Service::PlanMetas(const Context& ctx) const {
  PlanMetaMap m;
  std::string raw = Setting(ctx, kPlanMetaKey);
  if (raw.empty() || !wire::Unmarshal(raw, m)) return {};
  return m;
}

patreon::Config Service::PatreonConfig(const Context& ctx) const {
  patreon::Config c;
  std::string raw = Setting(ctx, kPatreonConfigKey);
  if (raw.empty() || !wire::Unmarshal(raw, c)) return {};
  for (std::string* secret : {&c.client_secret, &c.webhook_secret}) {
    if (!secret->starts_with(kSealedPrefix)) continue;  // stored before sealing
    // A secret that cannot be opened becomes empty, and the other fields are still returned.
    auto plain = st_.queries.DecryptSecret(*secret);
    *secret = plain ? *plain : std::string();
  }
  return c;
}

Status Service::SavePatreonConfig(const Context& ctx, const patreon::Config& c) const {
  // Sealing works on a copy, so the caller's config keeps its plain secrets. If either secret
  // fails to seal, the function returns before SetSetting and the stored value stays as it was.
  patreon::Config sealed = c;
  VOSTREL_ASSIGN(sealed.client_secret, st_.queries.EncryptSecret(c.client_secret));
  VOSTREL_ASSIGN(sealed.webhook_secret, st_.queries.EncryptSecret(c.webhook_secret));
  return st_.queries.SetSetting(ctx, {.key = kPatreonConfigKey, .value = wire::Marshal(sealed)});
}

TierMap Service::PatreonTierMap(const Context& ctx) const {
  TierMap m;
  std::string raw = Setting(ctx, kPatreonTierMapKey);
  if (raw.empty() || !wire::Unmarshal(raw, m)) return {};
  return m;
}

}  // namespace vostrel::billing
