#include "settingcache/settingcache.h"

#include <gtest/gtest.h>

#include "db/pool.h"

using namespace vostrel;
using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

namespace {
struct FakeClock {
  TP t{};
  auto fn() {
    return [this] { return t; };
  }
};
}  // namespace

TEST(TenantCache, CachesHitsRetriesErrorsAndInvalidates) {
  FakeClock clk;
  int calls = 0;
  bool fail = false;
  settingcache::TenantCache c(
      [&](const Context&, const Uuid&) -> Result<std::string> {
        ++calls;
        if (fail) return Fail("db down");
        return std::string("active");
      },
      30s, clk.fn());
  auto ctx = Context::Background();
  Uuid a = Uuid::New(), b = Uuid::New();
  EXPECT_EQ(*c.Status(ctx, a), "active");
  clk.t += 29s;
  EXPECT_EQ(*c.Status(ctx, a), "active");
  EXPECT_EQ(calls, 1);
  clk.t += 1s;
  EXPECT_EQ(*c.Status(ctx, a), "active");
  EXPECT_EQ(calls, 2);
  c.Invalidate(a);
  EXPECT_EQ(*c.Status(ctx, a), "active");
  EXPECT_EQ(calls, 3);
  fail = true;
  EXPECT_FALSE(c.Status(ctx, b).has_value());
  EXPECT_FALSE(c.Status(ctx, b).has_value());
  EXPECT_EQ(calls, 5);  // errors are not cached
}

TEST(TenantCache, EntriesPastTheirAgeArePruned) {
  FakeClock clk;
  settingcache::TenantCache c([&](const Context&, const Uuid&) -> Result<std::string> { return std::string("active"); },
                              30s, clk.fn());
  auto ctx = Context::Background();
  // A steady stream of tenants each asked once: the map keeps only those of the last two ttls.
  for (int i = 0; i < 600; ++i) {
    (void)c.Status(ctx, Uuid::New());
    clk.t += 1s;
    ASSERT_LE(c.Size(), 61u) << "after " << i + 1 << " tenants";
  }
  Uuid kept = Uuid::New();
  (void)c.Status(ctx, kept);
  EXPECT_TRUE(c.Known(kept));
}

TEST(MaintenanceCache, DecodesAndCachesEvenFailures) {
  FakeClock clk;
  int calls = 0;
  Result<std::string> answer = Fail("no rows in result set");
  settingcache::MaintenanceCache c(
      [&](const Context&) {
        ++calls;
        return answer;
      },
      15s, clk.fn());
  auto ctx = Context::Background();
  auto s = c.Enabled(ctx);
  EXPECT_FALSE(s.enabled);
  c.Enabled(ctx);
  EXPECT_EQ(calls, 1);  // a missing row reads off for a whole lifetime
  answer = std::string(R"({"enabled":true,"message":"back soon"})");
  clk.t += 15s;
  s = c.Enabled(ctx);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.message, "back soon");
  answer = std::string("not json");
  c.Invalidate();
  EXPECT_FALSE(c.Enabled(ctx).enabled);
  EXPECT_EQ(calls, 3);
}

TEST(SwitchCache, SettingRulesAndCaching) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"", true}, {"{}", false}, {R"({"enabled":false})", false}, {R"({"enabled":true})", true}, {"nope", true}};
  for (auto& c : cases) EXPECT_EQ(settingcache::DecodeSwitchSetting(c.value), c.want) << c.value;

  // The fetch as the programs build it: the setting row read through SwitchFromSetting.
  FakeClock clk;
  int calls = 0;
  const Error unset(db::kNoRows.name, &db::kNoRows);
  Result<std::string> row = Fail(unset);
  settingcache::SwitchCache c(
      [&](const Context&) {
        ++calls;
        return settingcache::SwitchFromSetting(row);
      },
      30s, clk.fn());
  auto ctx = Context::Background();
  // Never set: allowed, and kept for the TTL like any answer.
  EXPECT_TRUE(c.Allowed(ctx));
  clk.t += 29s;
  EXPECT_TRUE(c.Allowed(ctx));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.Known(), true);
  clk.t += 1s;
  row = std::string(R"({"enabled":false})");
  EXPECT_FALSE(c.Allowed(ctx));
  clk.t += 29s;
  EXPECT_FALSE(c.Allowed(ctx));
  EXPECT_EQ(calls, 2);
  // A failed read allows (fail-open) but is not kept: every call asks again.
  c.Invalidate();
  row = Fail("db down");
  EXPECT_TRUE(c.Allowed(ctx));
  EXPECT_TRUE(c.Allowed(ctx));
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(c.Known());
  row = std::string(R"({"enabled":true})");
  EXPECT_TRUE(c.Allowed(ctx));
  EXPECT_EQ(calls, 5);
}

// Known() answers what the next read would give without asking, and nothing
// once that read would ask (fresh start, expiry, invalidation, an error).
TEST(SettingCache, KnownOnlyWhileFresh) {
  FakeClock clk;
  auto ctx = Context::Background();
  bool fail = false;
  settingcache::TenantCache ts(
      [&](const Context&, const Uuid&) -> Result<std::string> {
        if (fail) return Fail("db down");
        return std::string("active");
      },
      30s, clk.fn());
  Uuid a = Uuid::New();
  EXPECT_FALSE(ts.Known(a));
  (void)ts.Status(ctx, a);
  EXPECT_EQ(ts.Known(a), "active");
  clk.t += 30s;
  EXPECT_FALSE(ts.Known(a));
  fail = true;
  (void)ts.Status(ctx, a);
  EXPECT_FALSE(ts.Known(a));

  settingcache::MaintenanceCache mc(
      [](const Context&) -> Result<std::string> { return std::string(R"({"enabled":true})"); }, 15s, clk.fn());
  EXPECT_FALSE(mc.Known());
  (void)mc.Enabled(ctx);
  ASSERT_TRUE(mc.Known());
  EXPECT_TRUE(mc.Known()->enabled);
  mc.Invalidate();
  EXPECT_FALSE(mc.Known());

  Result<bool> answer = false;
  settingcache::SwitchCache pw([&](const Context&) { return answer; }, 30s, clk.fn());
  EXPECT_FALSE(pw.Known());
  (void)pw.Allowed(ctx);
  EXPECT_EQ(pw.Known(), false);
  clk.t += 30s;
  EXPECT_FALSE(pw.Known());
  answer = Fail("db down");
  (void)pw.Allowed(ctx);
  EXPECT_FALSE(pw.Known());  // not kept: the next read asks
}
