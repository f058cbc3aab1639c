// Tenants and users, credentials, audit logs, events and deliveries, domains,
// support and the communications log, as the runtime role.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "qa_support.h"

namespace vostrel::qa {
namespace {

using namespace store;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Each test builds one of these with FX(). pq() is the platform path: queries that run outside a
// tenant transaction. Calls that must be subject to the tenant's row rules go through InTenant or
// TenantCall with st instead, so the choice between the two is part of what a test checks.
struct Fx {
  testsupport::TestDB* t;
  store::Store st;
  // The reference points into st, so it is valid only while the Fx lives; the race tests share it
  // between threads and join them before the test ends.
  Queries& pq() { return st.queries; }
};

// A macro, not a function, because both t and fx have to be declared in the test's own scope. The
// last statement has no semicolon, so the call site supplies it, and two uses in one scope would
// redeclare the names.
#define FX()          \
  VOSTREL_TEST_DB(t); \
  Fx fx { t, t->Store() }

// The email goes to CreateUser exactly as given, which the mixed-case tests depend on. It is also
// part of the label passed to must, so a failed insert can be traced to its account.
User newUser(const Queries& q, Uuid tenant, const std::string& email, const std::string& role = "member") {
  return must(q.CreateUser(bg(), {.tenant_id = tenant,
                                  .email = email,
                                  .password_hash = "h",
                                  .name = "n",
                                  .role = role,
                                  .email_verified = false}),
              "user " + email);
}

// ---- tenants and users ----

TEST(TenantsUsers, GlobalEmailLookupIgnoresCaseAndPicksTheEarliestAccount) {
  FX();
  // The two accounts live in different tenants and their emails differ only in the case of the
  // domain, so a lookup that ignores case has two candidates to choose from.
  Uuid a = NewTenant(fx.pq()), b = NewTenant(fx.pq());
  // The random part keeps accounts of other tests and runs out of the global lookup, which has no
  // tenant to narrow it. The capital A gives the local part some case to ignore.
  std::string local = "Ann." + Uuid::New().String().substr(0, 8);
  User first = newUser(fx.pq(), b, local + "@Example.com");
  User second = newUser(fx.pq(), a, local + "@example.COM");
  // Make the second insert the older one: the pick follows created_at, not insertion.
  sql(fx.pq().db(), "UPDATE users SET created_at = now() - interval '1 day' WHERE id = $1", second.id);
  // One call could return the right account by luck if the pick had no fixed order, so the lookup
  // is repeated.
  for (int i = 0; i < 5; ++i) {
    auto got = must(fx.pq().GetUserByEmailGlobal(bg(), str_tolower(local) + "@example.com"));
    EXPECT_EQ(got.id, second.id);
  }
  // The tenant lookup compares exactly.
  EXPECT_TRUE(isNoRows(fx.pq().GetUserByEmail(bg(), {.tenant_id = b, .email = str_tolower(local) + "@example.com"})));
  // With the stored spelling the tenant lookup finds its own account, even though the global
  // lookup prefers the other tenant's.
  EXPECT_EQ(must(fx.pq().GetUserByEmail(bg(), {.tenant_id = b, .email = local + "@Example.com"})).id, first.id);
}

TEST(TenantsUsers, PlatformUserFiltersAndPaging) {
  FX();
  Uuid ten = NewTenant(fx.pq(), "filt");
  // The list spans tenants, so every email filter below contains this tag to confine the matches
  // to these three users.
  std::string tag = Uuid::New().String().substr(0, 6);
  // The first two emails differ only in their second character, b against X. That is what lets the
  // literal filter pick one of them while the wildcard filters pick both.
  User u1 = newUser(fx.pq(), ten, "abc" + tag + "@x.io", "owner");
  User u2 = newUser(fx.pq(), ten, "aXc" + tag + "@x.io", "member");
  User u3 = newUser(fx.pq(), ten, "zzz" + tag + "@x.io", "viewer");
  // u3 becomes the only suspended user and is also the only viewer, so asking for active viewers
  // has to come back empty.
  must(fx.pq().SetPlatformUserStatus(bg(), {.id = u3.id, .status = "suspended"}));
  // Ages of 3, 2 and 1 minutes fix the newest-first order as u3, u2, u1 instead of leaving it to
  // how close together the inserts ran.
  sql(fx.pq().db(), "UPDATE users SET created_at = now() - make_interval(mins => $2::int) WHERE id = $1", u1.id, 3);
  sql(fx.pq().db(), "UPDATE users SET created_at = now() - make_interval(mins => $2::int) WHERE id = $1", u2.id, 2);
  sql(fx.pq().db(), "UPDATE users SET created_at = now() - make_interval(mins => $2::int) WHERE id = $1", u3.id, 1);
  // An empty string leaves that filter off, and filters that are set must all match. For example,
  // "active" with "owner" leaves only u1.
  struct Case {
    std::string email, status, role;
    std::vector<Uuid> want;  // newest first
  } cases[] = {
      {tag, "", "", {u3.id, u2.id, u1.id}},  {"ABC" + tag, "", "", {u1.id}},  // case-insensitive
      {"a_c" + tag, "", "", {u2.id, u1.id}},                                  // underscore matches any one character
      {"a%" + tag, "", "", {u2.id, u1.id}},                                   // percent matches any run
      {tag, "suspended", "", {u3.id}},       {tag, "active", "owner", {u1.id}}, {tag, "active", "viewer", {}},
  };
  for (const auto& c : cases) {
    // The limit of 50 is far above the three possible matches, so paging cannot shorten a result
    // here.
    auto rows = must(fx.pq().ListPlatformUsers(
        bg(), {.email = c.email, .status = c.status, .role = c.role, .limit = 50, .offset = 0}));
    std::vector<Uuid> got;
    for (auto& r : rows) got.push_back(r.id);
    // Comparing vectors checks the order as well as the members.
    EXPECT_EQ(got, c.want) << c.email << "/" << c.status << "/" << c.role;
    for (auto& r : rows) EXPECT_EQ(r.tenant_name, "filt");
  }
  // Over the order u3, u2, u1, offset 1 skips u3 and limit 1 stops after u2.
  auto page = must(fx.pq().ListPlatformUsers(bg(), {.email = tag, .status = "", .role = "", .limit = 1, .offset = 1}));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, u2.id);
}

TEST(TenantsUsers, OwnerEmailIsTheEarliestOwner) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  User late = newUser(fx.pq(), ten, "late@x.io", "owner");
  User early = newUser(fx.pq(), ten, "early@x.io", "owner");
  // The second owner inserted becomes the older one, so a pick by insertion order would give the
  // wrong email.
  sql(fx.pq().db(), "UPDATE users SET created_at = now() - interval '1 hour' WHERE id = $1", early.id);
  EXPECT_EQ(must(fx.pq().GetTenantOwnerEmail(bg(), ten)), "early@x.io");
  // With both owners demoted the tenant has none left, and the lookup then reports no row rather
  // than an empty email.
  for (Uuid id : {early.id, late.id})
    must(fx.pq().UpdateUserRole(bg(), {.id = id, .tenant_id = ten, .role = "member"}));
  EXPECT_TRUE(isNoRows(fx.pq().GetTenantOwnerEmail(bg(), ten)));
  // The former role "admin" is outside the set.
  EXPECT_EQ(failure(fx.pq().UpdateUserRole(bg(), {.id = late.id, .tenant_id = ten, .role = "admin"})).sqlstate(),
            "23514");
}

TEST(TenantsUsers, PasswordAndLastSeenLeaveUpdatedAt) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  User u = newUser(fx.pq(), ten, "p@x.io");
  // Pinning the column to a date far in the past makes any write that sets it to the current time
  // show up, however quickly the calls follow each other.
  sql(fx.pq().db(), "UPDATE users SET updated_at = '2001-01-01T00:00:00Z' WHERE id = $1", u.id);
  // A lambda, because the column has to be read again after each group of writes.
  auto updated = [&] { return scalar<Time>(fx.pq().db(), "SELECT updated_at FROM users WHERE id = $1", u.id); };
  Time old = updated();
  must(fx.pq().SetUserPassword(bg(), {.id = u.id, .tenant_id = ten, .password_hash = "h2"}));
  must(fx.pq().TouchUserLastSeen(bg(), {.id = u.id, .last_seen_ip = "1.2.3.4", .last_seen_ua = "ua"}));
  // One comparison covers both writes above: if either moved the column, the values would differ.
  EXPECT_EQ(updated(), old);
  auto pu = must(fx.pq().GetPlatformUser(bg(), u.id));
  EXPECT_TRUE(pu.last_seen_at.has_value());
  EXPECT_EQ(pu.last_seen_ip, "1.2.3.4");
  // The counter-check: this write does move the column, so the equality above cannot come from a
  // column that never changes.
  must(fx.pq().SetUserEmailVerified(bg(), {.id = u.id, .tenant_id = ten}));
  EXPECT_GT(updated(), old);
}

TEST(TenantsUsers, TotpSecretIsEncryptedAtRest) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  User u = newUser(fx.pq(), ten, "totp@x.io");
  // The secret is written in the tenant's transaction and read back on the platform path below, so
  // what one path seals the other must be able to open.
  InTenant(fx.st, ten, [&](Queries& q) {
    must(q.SetUserTOTP(bg(), {.id = u.id, .tenant_id = ten, .totp_secret = "JBFHX9CSUMMI2IFV", .totp_enabled = true}));
  });
  // Plain SQL returns the column as it is stored. Searching for the secret as a substring, rather
  // than testing for inequality, also catches plaintext wrapped in a prefix or other framing.
  auto stored = scalar<std::string>(fx.pq().db(), "SELECT totp_secret FROM users WHERE id = $1", u.id);
  EXPECT_EQ(stored.find("JBFHX9CSUMMI2IFV"), std::string::npos);
  auto got = must(fx.pq().GetUserTOTP(bg(), u.id));
  EXPECT_EQ(got.totp_secret, "JBFHX9CSUMMI2IFV");
  EXPECT_TRUE(got.totp_enabled);
  // Disabling clears it: the empty text stays empty.
  must(fx.pq().SetUserTOTP(bg(), {.id = u.id, .tenant_id = ten, .totp_secret = "", .totp_enabled = false}));
  EXPECT_EQ(scalar<std::string>(fx.pq().db(), "SELECT totp_secret FROM users WHERE id = $1", u.id), "");
}

TEST(TenantsUsers, TenantTransactionSeesOnlyItsUsersAndConstraintsHold) {
  FX();
  Uuid a = NewTenant(fx.pq()), b = NewTenant(fx.pq());
  User ub = newUser(fx.pq(), b, "b@x.io");
  InTenant(fx.st, a, [&](Queries& q) {
    // The arguments name the right user and the right tenant b, so the query's own filter would
    // match. Only the row rules of a's transaction can hide the row.
    EXPECT_TRUE(isNoRows(q.GetUserByID(bg(), {.id = ub.id, .tenant_id = b})));
    EXPECT_TRUE(isNoRows(q.GetUserTOTP(bg(), ub.id)));
    EXPECT_TRUE(must(q.ListTenantUsers(bg(), b)).empty());
  });
  // The same list on the platform path has the user, which shows that the empty result above was
  // not caused by missing data.
  EXPECT_EQ(must(fx.pq().ListTenantUsers(bg(), b)).size(), 1u);
  auto slug = must(fx.pq().GetTenantByID(bg(), a)).slug;
  // 23505 is PostgreSQL's unique violation: a slug can belong to one tenant only.
  EXPECT_EQ(failure(fx.pq().CreateTenant(bg(), {.name = "x", .slug = slug})).sqlstate(), "23505");
  // 23514 is PostgreSQL's check violation: the database itself limits the status to a fixed set.
  EXPECT_EQ(failure(fx.pq().SetTenantStatus(bg(), {.id = a, .status = "gone"})).sqlstate(), "23514");
  // Name and role differ from the existing user, and "viewer" is an accepted role, so the repeated
  // tenant and email are what collides.
  EXPECT_EQ(failure(fx.pq().CreateUser(bg(), {.tenant_id = b,
                                              .email = "b@x.io",
                                              .password_hash = "h",
                                              .name = "",
                                              .role = "viewer",
                                              .email_verified = false}))
                .sqlstate(),
            "23505");
  // A fresh tenant: default capabilities, embedding on, no default profile.
  auto ten = must(fx.pq().GetTenantByID(bg(), a));
  // This is a substring match on the JSON text, including the space after the colon, so a change
  // in formatting fails it just as a change of the default would.
  EXPECT_NE(ten.capabilities.data.find("\"live\": false"), std::string::npos) << ten.capabilities.data;
  EXPECT_FALSE(ten.default_profile_id.has_value());
  auto emb = must(fx.pq().GetEmbedAccess(bg(), a));
  EXPECT_TRUE(emb.embed_enabled);
  EXPECT_EQ(emb.embed_domains, "");
}

TEST(TenantsUsers, DefaultProfileIsClearedByNullAndByDeletingTheProfile) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  // The profile belongs to no tenant, and DeleteSystemProfile removes it further down. The tenant
  // id in the name keeps names from different runs apart.
  auto prof = must(fx.pq().CreateEncodingProfile(bg(), {.tenant_id = std::nullopt,
                                                        .name = "p" + ten.String(),
                                                        .kind = "passthrough",
                                                        .renditions = {"[]"},
                                                        .is_default = false,
                                                        .per_title = true}));
  must(fx.pq().SetTenantDefaultProfile(bg(), {.id = ten, .default_profile_id = prof.id}));
  // The getter returns an optional, so the comparison requires a value to be present as well as
  // equal.
  EXPECT_EQ(must(fx.pq().GetTenantDefaultProfile(bg(), ten)), prof.id);
  must(fx.pq().SetTenantDefaultProfile(bg(), {.id = ten, .default_profile_id = std::nullopt}));
  EXPECT_FALSE(must(fx.pq().GetTenantDefaultProfile(bg(), ten)).has_value());
  // The default has to be set again, because the step before cleared it and the deletion would
  // otherwise have nothing to undo.
  must(fx.pq().SetTenantDefaultProfile(bg(), {.id = ten, .default_profile_id = prof.id}));
  must(fx.pq().DeleteSystemProfile(bg(), prof.id));
  EXPECT_FALSE(must(fx.pq().GetTenantDefaultProfile(bg(), ten)).has_value());
  // 23503 is PostgreSQL's foreign key violation: a random id names no profile, so the reference is
  // refused instead of being stored.
  EXPECT_EQ(failure(fx.pq().SetTenantDefaultProfile(bg(), {.id = ten, .default_profile_id = Uuid::New()})).sqlstate(),
            "23503");
}

// ---- API keys, tokens, operators ----

TEST(Credentials, KeyLookupHonoursRevocationAndExpiry) {
  FX();
  Uuid ten = NewTenant(fx.pq()), other = NewTenant(fx.pq());
  // The order of the cases matters: the newest-first listing after the loop expects "revoked", the
  // last one, in front and "never", the first one, at the back.
  struct Case {
    const char* name;
    std::optional<std::string> expires;  // SQL interval from now
    bool revoke;
    bool found;
  } cases[] = {
      {"never", std::nullopt, false, true},
      {"future", "1 hour", false, true},
      {"past", "-1 second", false, false},
      {"revoked", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    std::string prefix = "vk_test_" + Uuid::New().String().substr(0, 10);
    ApiKey k;
    // Each key gets its own transaction. PostgreSQL's now() stands still within a transaction, so
    // keys created together in one could tie in the listing below.
    InTenant(fx.st, ten, [&](Queries& q) {
      k = must(q.CreateAPIKey(bg(), {.tenant_id = ten,
                                     .name = c.name,
                                     .prefix = prefix,
                                     .key_hash = "h",
                                     .permissions = {"readonly"},
                                     .expires_at = std::nullopt}));
      // The expiry is computed from the server's clock, so a difference between the clocks of the
      // test machine and the database cannot tip the "-1 second" case.
      if (c.expires)
        sql(q.db(), "UPDATE api_keys SET expires_at = now() + $2::interval WHERE id = $1", k.id, *c.expires);
      if (c.revoke) must(q.RevokeAPIKey(bg(), {.id = k.id, .tenant_id = ten}));
    });
    // The lookup has only the prefix and no tenant, so it runs on the platform path, after the
    // tenant's transaction has ended.
    auto got = fx.pq().GetAPIKeyByPrefix(bg(), prefix);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    // For the expired and revoked cases there is no value to dereference.
    if (got) {
      EXPECT_EQ(got->permissions, std::vector<std::string>{"readonly"});
    }
  }
  // Revoked and expired keys stay listed, newest first.
  auto list = must(TenantCall(
      fx.st, ten, [&](Queries& q) { return q.ListAPIKeys(bg(), {.tenant_id = ten, .limit = 10, .offset = 0}); }));
  // This must be an ASSERT: front() and back() on an empty list would be undefined behaviour.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.front().name, "revoked");
  // Another tenant cannot revoke the key, even naming it.
  ASSERT_EQ(list.back().name, "never");
  std::string prefix = list.back().prefix;
  // The call succeeds even though it revokes nothing, since the row is out of reach in the other
  // tenant's transaction. The proof is therefore the lookup that follows, not an error here.
  InTenant(fx.st, other, [&](Queries& q) { must(q.RevokeAPIKey(bg(), {.id = list.back().id, .tenant_id = ten})); });
  EXPECT_TRUE(fx.pq().GetAPIKeyByPrefix(bg(), prefix).has_value());
}

TEST(Credentials, TokenIsConsumedOnceUnderRace) {
  FX();
  Uuid ten = NewTenant(fx.pq());
  User u = newUser(fx.pq(), ten, "tok@x.io");
  // Round 0 exercises password resets and round 1 email verifications; both kinds of token must
  // follow the same rule.
  for (int round = 0; round < 2; ++round) {
    std::string hash = Uuid::New().String() + std::to_string(round);
    Uuid id;
    if (round == 0) {
      id = must(fx.pq().CreatePasswordReset(
                    bg(), {.tenant_id = ten, .user_id = u.id, .token_hash = hash, .expires_at = Now() + hours(1)}))
               .id;
    } else {
      id = must(fx.pq().CreateEmailVerification(
                    bg(), {.tenant_id = ten, .user_id = u.id, .token_hash = hash, .expires_at = Now() + hours(1)}))
               .id;
    }
    // The value -1 marks a failed call, so an error cannot pass for "nothing consumed": one
    // success and one error add up to 0, not 1.
    int64_t counts[2] = {-1, -1};
    std::thread th[2];
    for (int i = 0; i < 2; ++i)
      th[i] = std::thread([&, i] {
        // Both threads consume the same id. Each writes only its own slot of counts, and i is
        // captured by value because the loop variable moves on.
        auto r = round == 0 ? fx.pq().ConsumePasswordReset(bg(), id) : fx.pq().ConsumeEmailVerification(bg(), id);
        counts[i] = r ? *r : -1;
      });
    // Joining comes before counts is read, and it is required in any case: destroying a joinable
    // std::thread ends the program.
    for (auto& x : th) x.join();
    EXPECT_EQ(counts[0] + counts[1], 1) << round;
    // The sum alone would also accept 2 and -1. One thread must have consumed exactly nothing.
    EXPECT_TRUE(counts[0] == 0 || counts[1] == 0);
    if (round == 0) {
      EXPECT_TRUE(isNoRows(fx.pq().GetPasswordResetByHash(bg(), hash)));
    } else {
      EXPECT_TRUE(isNoRows(fx.pq().GetEmailVerificationByHash(bg(), hash)));
    }
  }
  // An expired token is not found, an unused one is.
  std::string h = "exp" + Uuid::New().String();
  // Creating a token with a past expiry is allowed; the expiry takes effect in the lookup.
  must(fx.pq().CreatePasswordReset(
      bg(), {.tenant_id = ten, .user_id = u.id, .token_hash = h, .expires_at = Now() - seconds(1)}));
  EXPECT_TRUE(isNoRows(fx.pq().GetPasswordResetByHash(bg(), h)));
  // An expired token still occupies its hash, so inserting the same hash again is a unique
  // violation.
  EXPECT_EQ(failure(fx.pq().CreatePasswordReset(
                        bg(), {.tenant_id = ten, .user_id = u.id, .token_hash = h, .expires_at = Now()}))
                .sqlstate(),
            "23505");
}

TEST(Credentials, OperatorsCompareEmailExactlyAndKeepTotpSealed) {
  FX();
  // The capital O ensures that the lower-cased spelling differs from the stored one.
  std::string email = "Op" + Uuid::New().String() + "@x.io";
  auto op = must(fx.pq().CreatePlatformAdmin(bg(), {.email = email, .password_hash = "h", .name = "Op"}));
  EXPECT_EQ(op.status, "active");
  // Unlike the global lookup for users, the one for operators does not ignore case.
  EXPECT_TRUE(isNoRows(fx.pq().GetPlatformAdminByEmail(bg(), str_tolower(email))));
  EXPECT_EQ(must(fx.pq().GetPlatformAdminByEmail(bg(), email)).id, op.id);
  EXPECT_EQ(failure(fx.pq().SetPlatformAdminStatus(bg(), {.id = op.id, .status = "deleted"})).sqlstate(), "23514");
  must(fx.pq().SetPlatformAdminTOTP(bg(), {.id = op.id, .totp_secret = "GEZDGNBVGY3TQOJQ", .totp_enabled = false}));
  EXPECT_EQ(scalar<std::string>(fx.pq().db(), "SELECT totp_secret FROM platform_admins WHERE id = $1", op.id)
                .find("GEZDGNBVGY3TQOJQ"),
            std::string::npos);
  EXPECT_EQ(must(fx.pq().GetPlatformAdminTOTP(bg(), op.id)).totp_secret, "GEZDGNBVGY3TQOJQ");
}

// ---- audit logs ----

TEST(Audit, ListsFilterAndPurgeKeepsThePlatformLog) {
  FX();
  Uuid ten = NewTenant(fx.pq(), "audited");
  User actor = newUser(fx.pq(), ten, "act" + ten.String() + "@x.io", "owner");
  User gone = newUser(fx.pq(), ten, "gone" + ten.String() + "@x.io");
  // Records one event as the tenant and then moves it into the past, because the event is created
  // without a date of its own.
  auto add = [&](std::optional<Uuid> who, const std::string& action, int days_ago) {
    InTenant(fx.st, ten, [&](Queries& q) {
      must(q.CreateAuditEvent(bg(), {.tenant_id = ten,
                                     .actor_id = who,
                                     .action = action,
                                     .target = "t",
                                     .metadata = {"{}"},
                                     .ip = "10.0.0.1",
                                     .user_agent = "ua-" + action}));
      // The row is selected by its action, so two calls with the same action would both end up
      // with the later call's age. Each call below uses a different one.
      sql(q.db(), "UPDATE audit_events SET created_at = now() - make_interval(days => $1::int) WHERE action = $2",
          days_ago, action);
    });
  };
  std::string tag = ten.String().substr(0, 8);
  // Ages of 0, 1 and 10 days fix the order of the list and leave only the last event beyond the
  // 7-day purge further down.
  add(actor.id, "auth.login", 0);
  add(actor.id, "asset.delete." + tag, 1);
  add(gone.id, "auth.logout." + tag, 10);
  // The user is deleted after the event was logged, so the event has to survive without its actor.
  sql(fx.pq().db(), "DELETE FROM users WHERE id = $1", gone.id);

  // A missing tenant id matches no events; it does not mean all tenants.
  EXPECT_TRUE(must(fx.pq().ListAuditEvents(bg(), {.tenant_id = std::nullopt, .limit = 10, .offset = 0})).empty());
  auto mine = must(TenantCall(
      fx.st, ten, [&](Queries& q) { return q.ListAuditEvents(bg(), {.tenant_id = ten, .limit = 10, .offset = 0}); }));
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].action, "auth.login");
  // The log names its actors; a deleted member's events keep their id only.
  EXPECT_EQ(mine[0].actor_email, actor.email);
  EXPECT_EQ(mine[2].actor_email, "");
  EXPECT_EQ(mine[2].actor_id, gone.id);

  // The action filter matches anywhere in the text and ignores case. "LOG" finds auth.login and
  // auth.logout, while "delete." plus the tag matches the middle of the asset action.
  struct Case {
    std::optional<Uuid> actor;
    std::string action;
    size_t want;
  } cases[] = {{std::nullopt, "", 3},
               {actor.id, "", 2},
               {std::nullopt, "AUTH.", 2},
               {std::nullopt, "LOG", 2},
               {std::nullopt, "delete." + tag, 1}};
  for (const auto& c : cases) {
    auto rows = must(fx.pq().ListPlatformAuditEvents(
        bg(), {.actor_id = c.actor, .tenant_id = ten, .action = c.action, .limit = 10, .offset = 0}));
    EXPECT_EQ(rows.size(), c.want) << c.action;
    for (auto& r : rows) {
      EXPECT_EQ(r.tenant_name, "audited");
      if (r.actor_id == gone.id) {
        EXPECT_EQ(r.actor_email, "");  // the actor no longer exists
        EXPECT_EQ(r.actor_role, "");
      } else {
        EXPECT_EQ(r.actor_role, "owner");
      }
    }
  }
  // The actor has two events, but only the login counts as login history.
  auto logins = must(fx.pq().ListUserLoginHistory(bg(), actor.id, 5));
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user_agent, "ua-auth.login");

  // At 30 days this entry is well past the purge bound, so it would disappear if the purge also
  // covered the operators' log.
  must(fx.pq().InsertPlatformAuditEvent(
      bg(), {.admin_id = std::nullopt, .action = "purge." + tag, .target = "", .metadata = {"{}"}, .ip = ""}));
  sql(fx.pq().db(), "UPDATE platform_audit_events SET created_at = now() - interval '30 days' WHERE action = $1",
      "purge." + tag);
  // The purge takes no tenant and the database is shared, so other tests' old events may be
  // counted too. Only a lower bound can be checked.
  int64_t deleted = must(fx.pq().DeleteAuditEventsOlderThan(bg(), 7));
  EXPECT_GE(deleted, 1);
  // Of the three events the one aged 10 days is gone; those aged 0 and 1 day remain.
  EXPECT_EQ(must(fx.pq().ListPlatformAuditEvents(
                     bg(), {.actor_id = std::nullopt, .tenant_id = ten, .action = "", .limit = 10, .offset = 0}))
                .size(),
            2u);
  // An entry without an operator is still listed, with an empty email, and this filter ignores
  // case as well.
  auto own = must(fx.pq().ListPlatformOwnActions(bg(), "PURGE." + tag, 10, 0));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_FALSE(own[0].admin_id.has_value());
  EXPECT_EQ(own[0].admin_email, "");
}

// ---- events, webhooks, deliveries ----

struct Hooked {
  Uuid tenant;
  Uuid hook;
  Uuid event;
};

// Creates a tenant with one active webhook and one event, the two rows a delivery refers to. The
// tenant comes first because the transaction needs its id; the rest is written in the tenant's
// transaction, since events are not visible on the platform path.
Hooked hookedTenant(Fx& fx) {
  Hooked h{NewTenant(fx.pq()), {}, {}};
  InTenant(fx.st, h.tenant, [&](Queries& q) {
    h.hook = must(q.CreateWebhook(bg(), {.tenant_id = h.tenant,
                                         .url = "https://hooks.example/x",
                                         .secret = "whsec-plain",
                                         .events = {},
                                         .active = true}))
                 .id;
    h.event = must(q.CreateEvent(bg(), {.tenant_id = h.tenant, .type = "job.completed", .payload = {"{\"a\":1}"}})).id;
  });
  return h;
}

// n deliveries due minutes_ago[i] minutes ago (negative: in the future).
std::vector<Uuid> addDeliveries(Fx& fx, const Hooked& h, const std::vector<int>& minutes_ago,
                                const std::string& status = "pending") {
  std::vector<Uuid> ids;
  InTenant(fx.st, h.tenant, [&](Queries& q) {
    // Collects the deliveries the tenant already has, so that a new one can be recognised as the
    // one not in the list. array_agg over no rows gives NULL, and the coalesce turns that into an
    // empty array; with NULL the exclusion test below would match nothing.
    auto known = scalar<std::vector<Uuid>>(
        q.db(), "SELECT coalesce(array_agg(id), '{}') FROM webhook_deliveries WHERE tenant_id = $1", h.tenant);
    // Insert and update alternate, so exactly one unknown row exists at a time. Inserting all rows
    // first would let LIMIT 1 take any of them, and ids[i] would no longer belong to
    // minutes_ago[i].
    for (int m : minutes_ago) {
      must(q.CreateDelivery(bg(), {.tenant_id = h.tenant,
                                   .webhook_id = h.hook,
                                   .event_id = h.event,
                                   .event_type = "job.completed",
                                   .payload = {"{\"a\":1}"}}));
      // A negative count moves the due time forward: -5 becomes five minutes from now.
      Uuid id = scalar<Uuid>(q.db(),
                             "UPDATE webhook_deliveries SET next_retry_at = now() - make_interval(mins => $1::int),"
                             " status = $2 WHERE id = (SELECT id FROM webhook_deliveries WHERE tenant_id = $3"
                             " AND NOT (id = ANY ($4::uuid[])) LIMIT 1) RETURNING id",
                             m, status, h.tenant, known);
      // Without this, the next round could pick the same row again instead of the one it has just
      // inserted.
      known.push_back(id);
      ids.push_back(id);
    }
  });
  return ids;
}

// Deliveries of other tests' tenants are due too: keep this test's own.
std::vector<Uuid> ownOf(const std::vector<WebhookDelivery>& got, Uuid tenant) {
  std::vector<Uuid> out;
  for (auto& d : got)
    if (d.tenant_id == tenant) out.push_back(d.id);
  return out;
}

TEST(Deliveries, ClaimPicksEarliestDueAndNeverHandsARowOutTwice) {
  FX();
  // Leave no stray due rows of earlier runs in the way of the ordering checks.
  sql(fx.pq().db(), "UPDATE webhook_deliveries SET status = 'dead' WHERE status IN ('pending','failed')");
  Hooked h = hookedTenant(fx);
  std::vector<int> ago;
  for (int i = 0; i < 25; ++i) ago.push_back(100 - i);  // i = 0 is the earliest due
  auto due = addDeliveries(fx, h, ago);
  auto future = addDeliveries(fx, h, {-5});
  // These two are due earlier than all the others, so they would come first if the claim ignored
  // the status.
  auto dead = addDeliveries(fx, h, {500}, "dead");
  auto delivered = addDeliveries(fx, h, {500}, "delivered");
  // Due before every pending row, this one shows that failed deliveries are claimed too and are
  // ranked by due time alone.
  auto failed = addDeliveries(fx, h, {200}, "failed");

  auto first = must(fx.pq().ClaimDueDeliveries(bg(), 10));
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[0].id, failed[0]);  // due 200 minutes ago
  // The failed row takes position 0 and shifts the pending ones by one, so first[9] is due[8].
  for (size_t i = 1; i < first.size(); ++i) {
    EXPECT_EQ(first[i].id, due[i - 1]);
    EXPECT_LE(first[i - 1].next_retry_at, first[i].next_retry_at);
  }
  // Claimed rows are leased: the next claim gets the following ones.
  auto second = must(fx.pq().ClaimDueDeliveries(bg(), 100));
  std::set<Uuid> seen;
  for (auto& d : first) seen.insert(d.id);
  // insert() reports false for an id already in the set, which catches repeats within the second
  // claim as well as between the two.
  for (auto& d : second) EXPECT_TRUE(seen.insert(d.id).second) << "claimed twice";
  // There are 25 pending rows and 1 failed one, 26 in all, less the 10 already claimed. The count
  // covers the whole result and not just this tenant, so it relies on the update at the top having
  // retired every other due row.
  EXPECT_EQ(second.size(), 16u);
  for (Uuid never : {future[0], dead[0], delivered[0]}) EXPECT_EQ(seen.count(never), 0u);
  EXPECT_TRUE(must(fx.pq().ClaimDueDeliveries(bg(), 100)).empty());

  // A recorded failure due now is claimable again; one whose lease ran out too.
  InTenant(fx.st, h.tenant, [&](Queries& q) {
    // The retry time lies one second in the past, so the row is due again at once and the test
    // need not wait.
    must(q.ScheduleRetry(bg(), {.id = first[0].id,
                                .status = "failed",
                                .last_status = 500,
                                .last_error = "http 500",
                                .next_retry_at = Now() - seconds(1)}));
  });
  // Moving next_retry_at back makes the lease run out without waiting for it; the status stays as
  // the claim left it.
  sql(fx.pq().db(), "UPDATE webhook_deliveries SET next_retry_at = now() - interval '1 second' WHERE id = $1",
      second[0].id);
  // The two due times lie close together and come from different clocks, so the ids are compared
  // as a set, without regard to order.
  auto again = ownOf(must(fx.pq().ClaimDueDeliveries(bg(), 100)), h.tenant);
  EXPECT_EQ(std::set<Uuid>(again.begin(), again.end()), (std::set<Uuid>{first[0].id, second[0].id}));

  // MarkDelivered keeps the earlier error text and counts the attempt.
  InTenant(fx.st, h.tenant, [&](Queries& q) { must(q.MarkDelivered(bg(), {.id = first[0].id, .last_status = 204})); });
  auto mine = must(TenantCall(fx.st, h.tenant, [&](Queries& q) {
    return q.ListDeliveriesForTenant(bg(), {.tenant_id = h.tenant, .limit = 100, .offset = 0});
  }));
  auto it = std::find_if(mine.begin(), mine.end(), [&](auto& d) { return d.id == first[0].id; });
  ASSERT_NE(it, mine.end());
  EXPECT_EQ(it->status, "delivered");
  // One attempt comes from the recorded failure and one from the delivery. The row was claimed
  // twice as well, and the claims add nothing on top.
  EXPECT_EQ(it->attempts, 2);
  EXPECT_EQ(it->last_status, 204);
  EXPECT_EQ(it->last_error, "http 500");
}

TEST(Deliveries, ConcurrentClaimersGetDisjointRows) {
  FX();
  Hooked h = hookedTenant(fx);
  // All 40 rows are due at the same moment, so the claimers compete for the same rows.
  std::vector<int> ago(40, 1);
  auto ids = addDeliveries(fx, h, ago);
  // Each thread has a vector of its own, so no lock is needed; the results are merged after the
  // join.
  std::vector<Uuid> got[4];
  std::thread th[4];
  for (int i = 0; i < 4; ++i)
    th[i] = std::thread([&, i] {
      // The 40 rounds only bound the loop. They allow up to 120 rows per thread, which leaves room
      // for other tests' due deliveries taking up places in a claim.
      for (int k = 0; k < 40; ++k) {
        auto r = fx.pq().ClaimDueDeliveries(bg(), 3);
        // An error ends the thread as an empty claim does. Rows left unclaimed because of it would
        // show in the last check.
        if (!r || r->empty()) break;
        for (auto& id : ownOf(*r, h.tenant)) got[i].push_back(id);
      }
    });
  for (auto& x : th) x.join();
  std::set<Uuid> all;
  size_t total = 0;
  for (auto& g : got) {
    // The total counts every hand-out and the set only distinct ids, so the two differ as soon as
    // one row is given out twice.
    total += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), total) << "a delivery was handed to two claimers";
  // Being disjoint is not enough: together the claimers must also have received all 40 rows.
  EXPECT_EQ(all.size(), ids.size());
}

TEST(Deliveries, WebhookSecretSealedAndDeletingAWebhookDropsItsDeliveries) {
  FX();
  Hooked h = hookedTenant(fx);
  addDeliveries(fx, h, {0, 0});
  InTenant(fx.st, h.tenant, [&](Queries& q) {
    // Plain SQL shows the stored form, while ListWebhooks below returns the secret opened.
    auto stored = scalar<std::string>(q.db(), "SELECT secret FROM webhooks WHERE id = $1", h.hook);
    EXPECT_NE(stored, "whsec-plain");
    auto hooks = must(q.ListWebhooks(bg(), h.tenant));
    // ASSERT leaves only the lambda, not the test, and compiles here because the lambda returns
    // void.
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].secret, "whsec-plain");
    must(q.SetWebhookActive(bg(), {.id = h.hook, .tenant_id = h.tenant, .active = false}));
    EXPECT_TRUE(must(q.ListActiveWebhooksForTenant(bg(), h.tenant)).empty());
    must(q.DeleteWebhook(bg(), {.id = h.hook, .tenant_id = h.tenant}));
    // Only the webhook was deleted, so its two deliveries must have gone with it.
    EXPECT_TRUE(must(q.ListDeliveriesForTenant(bg(), {.tenant_id = h.tenant, .limit = 10, .offset = 0})).empty());
  });
  // Strict tables: nothing on the platform path.
  EXPECT_TRUE(must(fx.pq().ListEvents(bg(), {.tenant_id = h.tenant, .limit = 10, .offset = 0})).empty());
}

// ---- domains, support, communications ----

TEST(Domains, UpsertKeepsIdentityAndRestartsVerification) {
  FX();
  Uuid a = NewTenant(fx.pq()), b = NewTenant(fx.pq());
  std::string dom = "v" + a.String().substr(0, 8) + ".example.com";
  TenantDomain first;
  InTenant(fx.st, a, [&](Queries& q) {
    first = must(q.UpsertTenantDomain(bg(), {.tenant_id = a, .domain = dom, .method = "cname", .verify_token = "t1"}));
  });
  EXPECT_EQ(first.status, "pending");
  // Activating the domain first is what gives the later "pending" its meaning: it has to be a
  // reset, not the initial status left over.
  must(fx.pq().SetTenantDomainStatus(bg(), {.id = first.id, .status = "active"}));
  EXPECT_EQ(failure(fx.pq().SetTenantDomainStatus(bg(), {.id = first.id, .status = "live"})).sqlstate(), "23514");
  InTenant(fx.st, a, [&](Queries& q) {
    // Domain, method and token all change, yet the id and creation time stay. The row is therefore
    // matched by its tenant and not by the domain.
    auto again = must(q.UpsertTenantDomain(
        bg(), {.tenant_id = a, .domain = "new." + dom, .method = "nameservers", .verify_token = "t2"}));
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.created_at, first.created_at);
    EXPECT_EQ(again.status, "pending");
    EXPECT_EQ(again.domain, "new." + dom);
  });
  // The other tenant asks for the same domain in capitals. The result is returned instead of being
  // unwrapped with must, so that its error can be inspected below.
  auto clash = TenantCall(fx.st, b, [&](Queries& q) {
    return q.UpsertTenantDomain(
        bg(), {.tenant_id = b, .domain = "NEW." + str_toupper(dom), .method = "cname", .verify_token = ""});
  });
  EXPECT_EQ(failure(clash).sqlstate(), "23505");
  auto all = must(fx.pq().ListAllTenantDomains(bg()));
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](auto& r) { return r.id == first.id; }));
}

TEST(Support, ReadReceiptsThreadsAndLimit) {
  FX();
  Uuid a = NewTenant(fx.pq(), "sa"), b = NewTenant(fx.pq(), "sb"), quiet = NewTenant(fx.pq(), "sq");
  User u = newUser(fx.pq(), a, "sup@x.io");
  // A message starts as read on its sender's side and unread on the other, so "admin" gives
  // read_by_admin true and read_by_tenant false.
  auto send = [&](Uuid ten, const std::string& who, std::optional<Uuid> author, const std::string& body) {
    return must(fx.pq().SendSupportMessage(bg(), {.tenant_id = ten,
                                                  .sender = who,
                                                  .author_id = author,
                                                  .body = body,
                                                  .read_by_admin = who == "admin",
                                                  .read_by_tenant = who == "tenant"}));
  };
  send(a, "tenant", u.id, "help");
  send(a, "admin", std::nullopt, "on it");
  send(a, "admin", std::nullopt, "done");
  send(b, "tenant", std::nullopt, "b first");
  // This puts the whole of a's conversation an hour back, which makes b's thread the one with the
  // latest message.
  sql(fx.pq().db(), "UPDATE support_messages SET created_at = now() - interval '1 hour' WHERE tenant_id = $1", a);
  send(b, "tenant", std::nullopt, "b latest");

  // Only the two operator messages count; the tenant's own one was read from the start.
  EXPECT_EQ(must(fx.pq().CountSupportUnreadForTenant(bg(), a)), 2);
  InTenant(fx.st, a, [&](Queries& q) {
    auto msgs = must(q.ListSupportMessages(bg(), a, 500));
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].author_email, "sup@x.io");
    EXPECT_EQ(msgs[1].author_email, "");
    must(q.MarkSupportReadByTenant(bg(), a));
  });
  EXPECT_EQ(must(fx.pq().CountSupportUnreadForTenant(bg(), a)), 0);

  auto threads = must(fx.pq().ListSupportThreads(bg()));
  // Captures threads by reference, so after the list is fetched again it searches the new one.
  // Iterators from before that are no longer valid, which is why each check calls it afresh.
  auto pos = [&](Uuid ten) {
    return std::find_if(threads.begin(), threads.end(), [&](auto& r) { return r.tenant_id == ten; });
  };
  ASSERT_NE(pos(a), threads.end());
  ASSERT_NE(pos(b), threads.end());
  // A tenant without messages has no thread at all. The bulk insert for this tenant must therefore
  // stay below this check.
  EXPECT_EQ(pos(quiet), threads.end());
  // Comparing vector iterators compares positions, so this says that b comes before a.
  EXPECT_LT(pos(b), pos(a));  // latest message first
  EXPECT_EQ(pos(b)->last_body, "b latest");
  EXPECT_EQ(pos(b)->unread_for_admin, 2);
  // The total counts both directions: one message from the tenant and two from the operators.
  EXPECT_EQ(pos(a)->total, 3);
  EXPECT_EQ(pos(a)->unread_for_admin, 1);  // the tenant's marking left the operators' side alone
  must(fx.pq().MarkSupportReadByAdmin(bg(), b));
  threads = must(fx.pq().ListSupportThreads(bg()));
  EXPECT_EQ(pos(b)->unread_for_admin, 0);

  // 600 messages, limit 500: the 500 oldest.
  sql(fx.pq().db(),
      "INSERT INTO support_messages (tenant_id, sender, body, created_at)"
      " SELECT $1, 'tenant', 'm' || g, now() - make_interval(secs => 1000 - g) FROM generate_series(1, 600) g",
      quiet);
  // Message g is dated 1000 - g seconds ago, so m1 at 999 seconds is the oldest and m600 at 400
  // the newest. The limit cuts off m501 to m600, and the page runs from oldest to newest.
  auto page = must(fx.pq().ListSupportMessages(bg(), quiet, 500));
  ASSERT_EQ(page.size(), 500u);
  EXPECT_EQ(page.front().body, "m1");
  EXPECT_EQ(page.back().body, "m500");
}

TEST(CommsLog, FiltersAndNewestFirst) {
  FX();
  // Every recipient and every filter contains this tag, which keeps entries of other tests out of
  // the results.
  std::string tag = Uuid::New().String().substr(0, 8);
  auto add = [&](const std::string& ch, const std::string& to) {
    must(fx.pq().InsertCommsLog(bg(), {.channel = ch,
                                       .recipient = to,
                                       .subject = "s",
                                       .body = "b",
                                       .purpose = "p",
                                       .tenant_id = std::nullopt,
                                       .user_id = std::nullopt,
                                       .status = "sent",
                                       .error = "",
                                       .provider = "in-app"}));
  };
  // Each entry is inserted by a separate call, so the expected lists are the insertion order
  // reversed.
  add("email", "Ann" + tag + "@x.io");
  add("whatsapp", "+49" + tag);
  add("email", "bob" + tag + "@x.io");
  // An empty channel leaves that filter off. The recipient filter matches a substring and ignores
  // case, so "ANN" plus the tag finds "Ann" plus the tag.
  struct Case {
    std::string ch, to;
    std::vector<std::string> want;
  } cases[] = {{"", tag, {"bob" + tag + "@x.io", "+49" + tag, "Ann" + tag + "@x.io"}},
               {"email", "ANN" + tag, {"Ann" + tag + "@x.io"}},
               {"whatsapp", tag, {"+49" + tag}},
               {"sms", tag, {}}};
  for (auto& c : cases) {
    auto rows = must(fx.pq().ListCommsLog(bg(), {.channel = c.ch, .recipient = c.to, .limit = 10, .offset = 0}));
    std::vector<std::string> got;
    for (auto& r : rows) got.push_back(r.recipient);
    EXPECT_EQ(got, c.want) << c.ch << "/" << c.to;
  }
}

}  // namespace
}  // namespace vostrel::qa

#undef FX
