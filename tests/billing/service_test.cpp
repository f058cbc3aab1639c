// Billing settings: sealed Patreon secrets, manual-payment checks, tier mapping.
#include "billing/service.h"

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "store/store.h"
#include "store_a/qa_support.h"

namespace vostrel::billing {
namespace {

using qa::bg;
using qa::must;

// Saves through the service, then reads the raw setting through the store's own queries, so the
// check sees what is stored and not what PatreonConfig would unseal. The same service then has to
// give back both secrets in the clear.
TEST(BillingService, PatreonSecretsSealedAtRest) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  auto log = logging::Discard();
  Service svc(st, Registry{}, *log, nullptr, {});
  must(svc.SavePatreonConfig(bg(), {"cid", "client-secret-1", "https://app/cb", "hook-secret-1"}));
  std::string stored = must(st.queries.GetSetting(bg(), kPatreonConfigKey));
  EXPECT_EQ(stored.find("client-secret-1"), std::string::npos);
  EXPECT_EQ(stored.find("hook-secret-1"), std::string::npos);
  auto c = svc.PatreonConfig(bg());
  EXPECT_EQ(c.client_secret, "client-secret-1");
  EXPECT_EQ(c.webhook_secret, "hook-secret-1");
  EXPECT_TRUE(c.Configured());
  // A value written before sealing is still read.
  must(st.queries.SetSetting(
      bg(), {.key = kPatreonConfigKey, .value = R"({"client_id":"a","client_secret":"plain","redirect_uri":"r"})"}));
  // The same service object answers with the replaced value, so a read has to reflect the current
  // setting and not what was saved through it earlier.
  EXPECT_EQ(svc.PatreonConfig(bg()).client_secret, "plain");
  must(st.queries.SetSetting(bg(), {.key = kPatreonConfigKey, .value = "not json"}));
  // A value that does not parse gives a config that is not Configured. The caller gets no separate
  // error to handle.
  EXPECT_FALSE(svc.PatreonConfig(bg()).Configured());
}

TEST(BillingService, ManualConfigChecks) {
  // The method list is optional in ManualConfig: this helper fills it, while the two
  // instruction-length cases pass nullopt and so test the text alone.
  auto methods = [](std::vector<ManualMethod> m) { return ManualConfig{true, "pay", std::move(m)}; };
  struct Case {
    ManualConfig c;
    std::optional<std::string> want;
  } cases[] = {
      {methods({{" a ", "Bank", ""}}), std::nullopt},
      {methods({{"a", "Bank", ""}, {" a", "Other", ""}}), "duplicate method id"},
      {methods({{"", "Bank", ""}}), "method id and label required"},
      {methods({{std::string(41, 'x'), "Bank", ""}}), "method field too long"},
      {methods({{"a", "Bank", std::string(121, 'x')}}), "method field too long"},
      {methods(std::vector<ManualMethod>(11, ManualMethod{"a", "b", ""})), "too many methods"},
      {ManualConfig{true, std::string(2001, 'x'), std::nullopt}, "instructions too long"},
      {ManualConfig{true, std::string(2000, 'x'), std::nullopt}, std::nullopt},
  };
  // An empty result means accepted. Ids are compared after trimming, so "a" and " a" collide, and
  // eleven identical methods report the count before the duplicate. Instructions of 2000
  // characters pass and 2001 fail.
  for (auto& c : cases) EXPECT_EQ(CheckManualConfig(c.c), c.want) << (c.want ? *c.want : "ok");
  // The check also rewrites its argument: " a " becomes "a" and " 123 " becomes "123" in place. It
  // therefore needs a config the caller can modify and goes on to use.
  auto ok = methods({{" a ", " Bank ", " 123 "}});
  ASSERT_FALSE(CheckManualConfig(ok));
  EXPECT_EQ((*ok.methods)[0].id, "a");
  EXPECT_EQ((*ok.methods)[0].account, "123");
}

TEST(BillingService, TierMapAndReturnURLs) {
  TierMap m{{"t1", "pro"}, {"default", "basic"}};
  EXPECT_EQ(PlanForTier(m, {.tier_id = "t1", .patron_status = "active_patron"}), "pro");
  EXPECT_EQ(PlanForTier(m, {.tier_id = "t2", .patron_status = "active_patron"}), "basic");
  EXPECT_EQ(PlanForTier({{"t1", "pro"}}, {.tier_id = "t2", .patron_status = "active_patron"}), "free");
  // Patron status outranks the map: t1 is mapped to pro and a default exists, yet a declined
  // patron gets free.
  EXPECT_EQ(PlanForTier(m, {.tier_id = "t1", .patron_status = "declined_patron"}), "free");
  auto o = DefaultReturnURLs({}, "https://app.example/");
  EXPECT_EQ(o.success_url, "https://app.example/billing");
  EXPECT_EQ(o.cancel_url, "https://app.example/billing");
  // A URL already set is kept; the base only fills empty ones.
  EXPECT_EQ(DefaultReturnURLs({.success_url = "https://s"}, "x").success_url, "https://s");
}

}  // namespace
}  // namespace vostrel::billing
