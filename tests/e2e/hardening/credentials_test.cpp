// API keys and member tokens under attack: floods of wrong keys, keys that
// try to manage keys and members, tokens of suspended or demoted members.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "store/queries.h"
#include "store/store.h"
#include "support/accounts_api.h"
#include "support/timing.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_hardening_credentials_test {

using namespace accounts_test;
using namespace vostrel;
using Clock = std::chrono::steady_clock;

namespace {

struct Key {
  std::string id, prefix, key;
};
Key newKey(const Tenant& t) {
  auto r = post("/v1/api-keys", t.owner.token, R"({"name":"k"})");
  EXPECT_EQ(r.status, 201) << r.body;
  return {r.str("id"), r.str("prefix"), r.str("key")};
}

Resp from(const std::string& ip, const std::string& method, const std::string& path, const std::string& token,
          const std::string& body = "") {
  return call({method, path, token, body, {{"X-Forwarded-For", ip}}});
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Calls f until it gives want or the bound (stretched by the time scale)
// passes; the time it took.
template <class F>
std::optional<double> until(int want, F f, std::chrono::milliseconds bound,
                            std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  auto t0 = Clock::now();
  while (Clock::now() - t0 < testsupport::Scaled(bound)) {
    if (f() == want) return seconds(Clock::now() - t0);
    std::this_thread::sleep_for(step);
  }
  return std::nullopt;
}

Status asTenant(Api* a, const Tenant& t, const std::function<Status(store::Queries&)>& f) {
  return a->st.WithTenantTx(Context::Background(), t.id, f);
}

}  // namespace

TEST(APIKeys, AFloodOfWrongKeysIsRefusedWhileValidKeysAndASignInStayFast) {
  ACCOUNTS_API(a);
  auto attacker = newTenant(), victim = newTenant();
  auto own = newKey(attacker), used = newKey(victim), fresh = newKey(victim);
  ASSERT_EQ(from("10.66.1.1", "GET", "/v1/account", used.key).status, 200);  // verified before the flood
  auto t0 = Clock::now();
  ASSERT_EQ(login(victim.owner.email, victim.owner.password).status, 200);
  double quiet_login_s = seconds(Clock::now() - t0);

  // 16 flooders, each from an address of its own, with wrong keys on the
  // attacker's own prefix and on the victim's, until told to stop.
  std::atomic<int> refused{0}, denied{0}, other{0}, started{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int f = 0; f < 16; ++f)
    flood.emplace_back([&, f] {
      std::string wrong = (f % 2 ? own.prefix : used.prefix) + "_not-the-secret-0123456789";
      for (int i = 0; i < 400 && !stop; ++i) {
        int s = from("10.66.0." + std::to_string(f + 1), "GET", "/v1/account", wrong).status;
        (s == 429 ? refused : s == 401 ? denied : other)++;
        if (i == 0) started++;
      }
    });
  // Steady state: every flooding address has spent its allowance, and the
  // first checks (the only ones that may take the slots clean callers use)
  // are done.
  auto flood_t0 = Clock::now();
  bool held = until(
                  1, [&] { return started == 16 && refused >= 16 * 4 ? 1 : 0; }, std::chrono::seconds(60))
                  .has_value();
  if (!held) {
    stop = true;
    for (auto& th : flood) th.join();
    FAIL() << "the flood was never held back";
  }
  t0 = Clock::now();
  auto cached = from("10.66.1.1", "GET", "/v1/account", used.key);
  double cached_s = seconds(Clock::now() - t0);
  // A key never seen before: a client honours Retry-After a few times.
  t0 = Clock::now();
  Resp first;
  for (int i = 0; i < 4; ++i) {
    first = from("10.66.1.2", "GET", "/v1/account", fresh.key);
    if (first.status != 429) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  double first_s = seconds(Clock::now() - t0);
  t0 = Clock::now();
  auto signin = login(victim.owner.email, victim.owner.password);
  double login_s = seconds(Clock::now() - t0);
  stop = true;
  for (auto& th : flood) th.join();
  double flood_s = seconds(Clock::now() - flood_t0);

  EXPECT_EQ(cached.status, 200) << cached.body;
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(signin.status, 200) << signin.body;
  EXPECT_LT(cached_s, 1.0);
  // Wrong keys no longer queue before argon2: what remains is the load of
  // the flood's requests themselves on this machine.
  EXPECT_LT(first_s, std::max(4.0, 6 * quiet_login_s));
  EXPECT_LT(login_s, std::max(2.0, 5 * quiet_login_s)) << "quiet: " << quiet_login_s;
  EXPECT_EQ(other, 0);
  // Failed checks per address are capped (10, then one per 10 s).
  EXPECT_LE(denied, 16 * (10 + 2 + int(flood_s / 10))) << denied << " wrong keys were hashed";
  // One address cycling through unknown prefixes is limited too.
  Resp last;
  for (int i = 0; i < 15 && last.status != 429; ++i)
    last = from("10.66.2.1", "GET", "/v1/account", "vk_live_" + std::to_string(i) + "nope_secret");
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.str("error"), "too many failed api key attempts, try again later");
  EXPECT_FALSE(last.headers.Get("Retry-After").empty());
}

// A key prefix is public: wrong keys on it from many addresses once kept the
// owner's real key out (429) whenever it was not cached. Only the addresses
// that failed are held back.
TEST(APIKeys, WrongKeysOnAPrefixFromManyAddressesNeverKeepTheOwnerOut) {
  ACCOUNTS_API(a);
  auto victim = newTenant();
  auto k = newKey(victim);
  for (int i = 1; i <= 12; ++i)
    EXPECT_EQ(from("10.67.0." + std::to_string(i), "GET", "/v1/account", k.prefix + "_wrong-secret").status, 401) << i;
  // One address keeps trying: it alone is refused, once its ten are spent
  // (a slow machine refills one every 10 s meanwhile).
  int last = 0;
  for (int i = 0; i < 30 && last != 429; ++i)
    last = from("10.67.1.1", "GET", "/v1/account", k.prefix + "_wrong-secret").status;
  EXPECT_EQ(last, 429);
  auto owner = from("10.67.2.1", "GET", "/v1/account", k.key);
  EXPECT_EQ(owner.status, 200) << owner.body;
  // An address that failed once still gets in with the right key.
  EXPECT_EQ(from("10.67.0.1", "GET", "/v1/account", k.key).status, 200);
}

TEST(APIKeys, AKeyStopsWorkingOnRevokeHereAndWithinTheRecheckWhenRevokedElsewhere) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto here = newKey(t), elsewhere = newKey(t);
  ASSERT_EQ(get("/v1/account", here.key).status, 200);
  ASSERT_EQ(get("/v1/account", elsewhere.key).status, 200);  // both verified and cached now

  ASSERT_EQ(call({"DELETE", "/v1/api-keys/" + here.id, t.owner.token, "", {}}).status, 204);
  EXPECT_EQ(get("/v1/account", here.key).status, 401);
  // Revoked again: still the same key; an unknown id matches nothing.
  EXPECT_EQ(call({"DELETE", "/v1/api-keys/" + here.id, t.owner.token, "", {}}).status, 204);
  EXPECT_EQ(call({"DELETE", "/v1/api-keys/" + Uuid::New().String(), t.owner.token, "", {}}).status, 404);

  // Revoked by another API process: this one's cache sees it within 3 s.
  ASSERT_TRUE(asTenant(a, t, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.RevokeAPIKey(Context::Background(), {*Uuid::Parse(elsewhere.id), t.id}));
    return Ok();
  }));
  auto took = until(
      401, [&] { return get("/v1/account", elsewhere.key).status; }, std::chrono::seconds(6));
  ASSERT_TRUE(took) << "the revoked key kept working";
  EXPECT_LE(*took, 4.0 * testsupport::TimeScale());
}

// Answers that carry a token, key or secret had no Cache-Control, so a
// browser or proxy could keep them: each says "no-store". Answers without
// one keep their default.
TEST(Secrets, AnswersCarryingSecretsAreNotStored) {
  ACCOUNTS_API(a);
  auto t = newTenant(R"({"live":true,"webhooks":true})");
  auto signin = login(t.owner.email, t.owner.password);
  ASSERT_EQ(signin.status, 200) << signin.body;
  struct Case {
    std::string what;
    Resp r;
    int want;
  } cases[] = {
      {"sign-in", signin, 200},
      {"refresh", refresh(signin.str("refresh_token")), 200},
      {"api key", post("/v1/api-keys", t.owner.token, R"({"name":"k"})"), 201},
      {"stream key", post("/v1/stream-keys", t.owner.token, R"({"name":"cam"})"), 201},
      {"two-factor enrolment", post("/v1/me/totp/enroll", t.owner.token), 200},
      {"webhook", post("/v1/webhooks", t.owner.token, R"({"url":"https://hooks.example.test/in"})"), 201},
      {"invitation",
       post("/v1/team", t.owner.token, R"({"email":"new-member@example.test","name":"N","role":"member"})"), 201},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.want) << c.what << ": " << c.r.body;
    EXPECT_EQ(c.r.headers.Get("Cache-Control"), "no-store") << c.what;
  }
  EXPECT_EQ(get("/v1/api-keys", t.owner.token).headers.Get("Cache-Control"), "");
}

TEST(APIKeys, KeysCannotManageKeysOrTeamMembers) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto k = newKey(t);
  auto m = addUser(t, "member");
  const std::string msg = "api keys cannot manage api keys or team members: sign in as a user";
  struct Case {
    const char* method;
    std::string path, body;
  } cases[] = {
      {"POST", "/v1/api-keys", R"({"name":"child"})"},
      {"DELETE", "/v1/api-keys/" + k.id, ""},
      {"POST", "/v1/team", R"({"email":"x@example.test","name":"X","role":"member"})"},
      {"PATCH", "/v1/team/" + m.id.String() + "/role", R"({"role":"viewer"})"},
      {"POST", "/v1/team/" + m.id.String() + "/status", R"({"status":"suspended"})"},
  };
  for (const auto& c : cases) {
    auto r = call({c.method, c.path, k.key, c.body, {}});
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.str("error"), msg) << c.path;
  }
  // Nothing was made or changed, and the key still reads.
  auto keys = get("/v1/api-keys", t.owner.token);
  EXPECT_EQ(keys.json.get("api_keys")->items().size(), 1u) << keys.body;
  auto team = get("/v1/team", k.key);
  ASSERT_EQ(team.status, 200);
  EXPECT_EQ(team.json.get("team")->items().size(), 2u);
  for (const auto& u : team.json.get("team")->items()) EXPECT_EQ(u.get("status")->as_string(), "active");
}

TEST(Members, SuspensionAndDemotionReachLiveTokensWithinTheCacheBound) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto m = addUser(t, "member");
  ASSERT_EQ(get("/v1/me", m.token).status, 200);
  ASSERT_EQ(get("/v1/account", t.owner.token).status, 200);

  // Suspended through this process: refused at once.
  ASSERT_EQ(post("/v1/team/" + m.id.String() + "/status", t.owner.token, R"({"status":"suspended"})").status, 200);
  auto r = get("/v1/me", m.token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.str("error"), "account is not active");
  ASSERT_EQ(post("/v1/team/" + m.id.String() + "/status", t.owner.token, R"({"status":"active"})").status, 200);
  EXPECT_EQ(get("/v1/me", m.token).status, 200);

  // Suspended by another process (or an operator): within the 3 s bound.
  ASSERT_TRUE(asTenant(a, t, [&](store::Queries& q) {
    return q.SetUserStatus(Context::Background(), {m.id, t.id, "suspended"});
  }));
  auto took = until(
      401, [&] { return get("/v1/me", m.token).status; }, std::chrono::seconds(6));
  ASSERT_TRUE(took) << "the suspended member kept acting";
  EXPECT_LE(*took, 4.0 * testsupport::TimeScale());

  // The owner demoted to viewer loses the owner routes on the same token.
  ASSERT_TRUE(asTenant(a, t, [&](store::Queries& q) {
    return q.UpdateUserRole(Context::Background(), {t.owner.id, t.id, "viewer"});
  }));
  took = until(
      403,
      [&] {
        return call({"PATCH", "/v1/account", t.owner.token, R"({"name":"Mine"})", {}}).status;
      },
      std::chrono::seconds(6));
  ASSERT_TRUE(took) << "the demoted owner kept the owner routes";
  EXPECT_LE(*took, 4.0 * testsupport::TimeScale());
  EXPECT_EQ(get("/v1/me", t.owner.token).status, 200);  // still a viewer of the tenant

  // A token of a member that does not exist is refused.
  auto ghost = a->jwt->Issue(Uuid::New(), t.id, "owner");
  EXPECT_EQ(get("/v1/account", *ghost).status, 401);
}

}  // namespace e2e_hardening_credentials_test
