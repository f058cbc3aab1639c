// Tenant and owner seeding on a real database, as the runtime role.
#include "ops/seed.h"

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "store_a/qa_support.h"

namespace vostrel {
namespace {

using qa::bg;
using qa::must;

// Creates tenants and owners through the ops calls and checks them by reading the rows back. The
// tests keep apart a repeat that writes nothing and returns false, a clash reported by its own
// error kind, and missing arguments refused with a fixed message. Slugs end in eight characters of
// a new UUID, so repeated runs on one database don't meet each other's tenants. User counts then
// show that a refused or repeated call added nobody.
std::string slug(const std::string& p) { return p + "-" + Uuid::New().String().substr(0, 8); }

// Counts through the Queries that InTenant passes in, not through st.queries, so the query runs in
// that tenant's scope. The result leaves the callback through n.
int64_t users(const store::Store& st, const Uuid& tenant) {
  int64_t n = 0;
  qa::InTenant(st, tenant, [&](store::Queries& q) {
    n = qa::scalar<int64_t>(q.db(), "SELECT count(*) FROM users WHERE tenant_id = $1", tenant);
  });
  return n;
}

TEST(Seed, SeedOwnerIsIdempotent) {
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  std::string s = slug("seed");
  // True means an owner was written. The last argument ends up as the owner's email_verified,
  // checked below.
  EXPECT_TRUE(must(ops::SeedOwner(bg(), &st, "Acme", s, "boss@acme.test", "pw-12345", true)));
  auto tenant = must(st.queries.GetTenantBySlug(bg(), s));
  EXPECT_EQ(tenant.name, "Acme");
  EXPECT_EQ(tenant.status, "active");
  EXPECT_EQ(tenant.capabilities.data, "{\"store\": true, \"stream\": false}");
  auto owner = must(st.queries.GetUserByEmail(bg(), {.tenant_id = tenant.id, .email = "boss@acme.test"}));
  EXPECT_EQ(owner.role, "owner");
  EXPECT_EQ(owner.name, "Owner");
  EXPECT_TRUE(owner.email_verified);
  EXPECT_TRUE(must(auth::VerifyPassword("pw-12345", owner.password_hash)));

  // Again: nothing written.
  EXPECT_FALSE(must(ops::SeedOwner(bg(), &st, "Other name", s, "boss@acme.test", "another", false)));
  EXPECT_EQ(users(st, tenant.id), 1);

  // A new e-mail for the existing slug: a second owner; the tenant is left alone.
  must(st.queries.SetTenantCapabilities(bg(), {.id = tenant.id, .capabilities = store::RawJSON{"{\"stream\":true}"}}));
  EXPECT_TRUE(must(ops::SeedOwner(bg(), &st, "Renamed", s, "second@acme.test", "pw-2", false)));
  auto after = must(st.queries.GetTenantBySlug(bg(), s));
  EXPECT_EQ(after.name, "Acme");
  // Written without a space after the colon and read back with one: the expected text follows the
  // database's form, not the input.
  EXPECT_EQ(after.capabilities.data, "{\"stream\": true}");
  EXPECT_EQ(must(st.queries.GetUserByEmail(bg(), {.tenant_id = tenant.id, .email = "second@acme.test"})).role, "owner");
}

TEST(Seed, SignupTenantRefusalsAndTakenSlug) {
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  std::string s = slug("sign");
  // An empty tenant name is accepted; only slug, e-mail and password are required.
  Uuid id = must(ops::SignupTenant(bg(), &st, "", s, "me@x.test", "pw-12345", false));
  auto tenant = must(st.queries.GetTenantBySlug(bg(), s));
  EXPECT_EQ(tenant.id, id);
  EXPECT_FALSE(must(st.queries.GetUserByEmail(bg(), {.tenant_id = id, .email = "me@x.test"})).email_verified);

  // Unlike SeedOwner, which adds an owner to an existing slug, signup refuses it. The e-mail is
  // new, so the slug is the only clash, and the count below shows that no user was added.
  auto taken = ops::SignupTenant(bg(), &st, "n", s, "other@x.test", "pw-12345", false);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(ops::kTenantSlugExists));
  EXPECT_EQ(taken.error().message(), "ops: tenant slug already exists");
  EXPECT_EQ(users(st, id), 1);

  struct Case {
    std::string slug, email, password, want;
  };
  // Each case blanks one of the three required values. Both functions must refuse it, each with
  // its own wording.
  for (const auto& c : std::vector<Case>{{"", "a@b", "p", "ops: signup requires tenant slug, email, password"},
                                         {"x-1", "", "p", "ops: signup requires tenant slug, email, password"},
                                         {"x-1", "a@b", "", "ops: signup requires tenant slug, email, password"}}) {
    auto r = ops::SignupTenant(bg(), &st, "n", c.slug, c.email, c.password, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    auto r2 = ops::SeedOwner(bg(), &st, "n", c.slug, c.email, c.password, false);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "ops: owner seed requires tenant slug, email, password");
  }
  // The other arguments are filled in, so the null store is the only reason to refuse.
  EXPECT_EQ(ops::SignupTenant(bg(), nullptr, "n", "s", "e", "p", false).error().message(),
            "ops: signup requires a store");
  EXPECT_EQ(ops::SeedOwner(bg(), nullptr, "n", "s", "e", "p", false).error().message(),
            "ops: owner seed requires a store");
}

TEST(Seed, OwnerCreationReportsDuplicatesByIdentity) {
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  Uuid tenant = qa::NewTenant(st.queries, "dup");
  must(ops::CreateOwnerUser(bg(), &st, tenant, "x@y.test", "pw", false));
  auto again = ops::CreateOwnerUser(bg(), &st, tenant, "x@y.test", "pw", false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ops::kOwnerExists));
  // Another failure is wrapped with its cause: an unknown tenant breaks the foreign key.
  auto orphan = ops::CreateOwnerUser(bg(), &st, Uuid::New(), "x@y.test", "pw", false);
  ASSERT_FALSE(orphan);
  // Compares the prefix alone, since the rest is the cause's own text.
  EXPECT_EQ(orphan.error().message().rfind("ops: create owner user: ", 0), 0u) << orphan.error().message();
}

}  // namespace
}  // namespace vostrel
