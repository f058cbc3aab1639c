// The tenant registry and one tenant's controls through the real server:
// provisioning (usable at once), listing, detail, status, plan, capabilities
// and the allow-lists, whose replacement is all-or-nothing.
#include "e2e/operator/platform_fixture.h"

using namespace vostrel;
using platformtest::Count;
using platformtest::One;
using platformtest::PlatformAPI;
using wire::Json;

namespace {
// Leaves the plan key out when no plan is given, so the server sees an absent field and not an
// empty string. Names and addresses go through Json, which takes care of the quoting.
std::string provisionBody(const std::string& name, const std::string& slug, const std::string& email,
                          const std::string& plan = "") {
  auto j = Json::Object({{"name", name}, {"slug", slug}, {"owner_email", email}});
  if (!plan.empty()) j.add("plan", plan);
  return j.Dump();
}
// The process id keeps parallel runs apart and the random part separates calls within a run. A
// result such as acme-4312-77 stays within the lowercase, 40-character rule that the server
// enforces.
std::string uniqueSlug(const std::string& p) {
  return p + "-" + std::to_string(getpid()) + "-" + std::to_string(rand() % 100000);
}
}  // namespace

// The tests share one server and database, so each makes its own tenants and looks rows up by id
// instead of relying on empty tables.
class Tenants : public PlatformAPI {
 protected:
  static void SetUpTestSuite() { StartAPI(); }
};

TEST_F(Tenants, ProvisionChecksItsInputAndTheOwnerSignsInAtOnce) {
  // The refused requests use the same slug and address as the good one after them, so anything a
  // refusal left behind would turn the 201 below into a conflict.
  std::string slug = uniqueSlug("acme"), email = testproc::UniqueEmail("owner");
  // A slug of 41 letters is one over the limit and "x" is one short of it. The "x" case also has
  // an empty name yet gets the slug message, so the slug is checked before the name. Names and
  // addresses made of blanks count as missing.
  struct Case {
    std::string body;
    int status;
    std::string err;
  } refused[] = {
      {provisionBody("A", std::string(41, 'a'), email), 400, "slug must be lowercase a-z0-9- (2-40 chars)"},
      {provisionBody("A", "Upper", email), 400, "slug must be lowercase a-z0-9- (2-40 chars)"},
      {provisionBody("", "x", email), 400, "slug must be lowercase a-z0-9- (2-40 chars)"},
      {provisionBody("A", slug, "   "), 400, "name and owner_email are required"},
      {provisionBody("  ", slug, email), 400, "name and owner_email are required"},
      {"{oops", 400, "invalid body"},
      {provisionBody("A", slug, email, "no-such-plan"), 400, "plan must be a catalog plan name"},
  };
  for (const auto& c : refused) {
    auto r = op_->call("POST", "/v1/platform/tenants", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.err(), c.err) << c.body;
  }
  // The unknown-plan case has a valid name, slug and address, so this also shows that a bad plan
  // is caught without leaving a tenant behind.
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM tenants WHERE slug = '" + slug + "'"), 0);

  // The blanks around the slug and the address must be trimmed before storing, as the two
  // comparisons below expect the bare values.
  auto made = op_->call("POST", "/v1/platform/tenants", provisionBody("Acme", " " + slug + " ", " " + email + " "));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.headers.Get("Cache-Control"), "no-store");  // it carries the owner's temporary password
  std::string pw = made.str("temp_password"), tid = made.str("tenant_id");
  EXPECT_EQ(made.str("slug"), slug);
  EXPECT_EQ(made.str("owner_email"), email);
  // 24 characters from a 64-character alphabet carry 6 bits each, 144 bits together, which is what
  // 18 bytes take in URL-safe base64 without padding.
  ASSERT_EQ(pw.size(), 24u);
  EXPECT_EQ(pw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(Audited("platform.tenant.create", tid), 1);
  // With no plan named, store is on and stream off. The expected text follows the way PostgreSQL
  // prints jsonb: a space after each colon and shorter keys first.
  EXPECT_EQ(One(db_, "SELECT capabilities::text FROM tenants WHERE id = '" + tid + "'"),
            R"({"store": true, "stream": false})");

  // The owner signs in with the temporary password right away.
  auto login = api_->call("POST", "/v1/auth/login",
                          Json::Object({{"email", email}, {"password", pw}, {"tenant_slug", slug}}).Dump());
  EXPECT_EQ(login.status, 200) << login.body;

  // The same e-mail in another case, and the same slug, are refused; nothing changes.
  std::string upper = email;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The slug is new here, so only the address can cause the conflict. The next request turns this
  // round, with a new address and the old slug.
  auto dup_mail = op_->call("POST", "/v1/platform/tenants", provisionBody("B", uniqueSlug("b"), upper));
  EXPECT_EQ(dup_mail.status, 409);
  EXPECT_EQ(dup_mail.err(), "a user with that email already exists");
  auto dup_slug = op_->call("POST", "/v1/platform/tenants", provisionBody("B", slug, testproc::UniqueEmail("b")));
  EXPECT_EQ(dup_slug.status, 409);
  EXPECT_EQ(dup_slug.err(), "tenant slug already exists");
  // Still just the owner: the request that reused the slug did not add its user to the existing
  // tenant.
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM users WHERE tenant_id = '" + tid + "'"), 1);

  // Listed with the free plan and bound playback; the detail shows the owner.
  auto list = op_->call("GET", "/v1/platform/tenants");
  ASSERT_EQ(list.status, 200);
  // The list can hold tenants from other tests, so the new one is picked out by id. Without the
  // flag the checks inside the loop could be skipped unnoticed.
  bool found = false;
  for (const auto& t : list.json.get("tenants")->items())
    if (t.get("id")->as_string() == tid) {
      found = true;
      EXPECT_EQ(t.get("plan")->as_string(), "free");
      EXPECT_TRUE(t.get("ip_bound")->as_bool());
    }
  EXPECT_TRUE(found);
  auto detail = op_->call("GET", "/v1/platform/tenants/" + tid);
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.str("plan"), "free");
  EXPECT_EQ(detail.json.get("asset_count")->as_int(), 0);
  ASSERT_EQ(detail.json.get("users")->items().size(), 1u);
  const auto& owner = detail.json.get("users")->items()[0];
  EXPECT_EQ(owner.get("role")->as_string(), "owner");
  EXPECT_TRUE(owner.get("email_verified")->as_bool());
  // The owner has just signed in, and the test leaves open whether that has already set
  // last_seen_at: null and a string both pass.
  EXPECT_TRUE(owner.get("last_seen_at")->is_null() || owner.get("last_seen_at")->is_string());
  // Pins the shape of a user entry: a field added to or dropped from the answer changes this
  // count.
  EXPECT_EQ(owner.members().size(), 13u);
  // A well-formed id that matches no tenant gives 404, while a malformed one is refused as
  // "invalid id".
  EXPECT_EQ(op_->call("GET", "/v1/platform/tenants/" + Uuid::New().String()).status, 404);
  EXPECT_EQ(op_->call("GET", "/v1/platform/tenants/nope").err(), "invalid id");
}

TEST_F(Tenants, ProvisionWithACataloguePlanTurnsItsProductsOn) {
  // The status and plan test inserts the same catalogue row. ON CONFLICT DO NOTHING lets either
  // test run first in the shared database.
  ASSERT_TRUE(
      db_->Admin("INSERT INTO plan_catalog (name, label, transcode_seconds, egress_bytes, storage_bytes, kind) "
                 "VALUES ('streamer', 'Streamer', 7200, 1000, 2000, 'stream') ON CONFLICT (name) DO NOTHING"));
  auto made = op_->call("POST", "/v1/platform/tenants",
                        provisionBody("Streamy", uniqueSlug("st"), testproc::UniqueEmail("st"), "streamer"));
  ASSERT_EQ(made.status, 201) << made.body;
  std::string tid = made.str("tenant_id");
  // The plan's kind, 'stream', decides the products: stream on and store off, the reverse of a
  // tenant made without a plan.
  EXPECT_EQ(One(db_, "SELECT capabilities::text FROM tenants WHERE id = '" + tid + "'"),
            R"({"store": false, "stream": true})");
  // The catalogue's limit must reach the tenant's own plan row. Joining name and seconds in SQL
  // checks both with one value, "streamer 7200".
  EXPECT_EQ(One(db_, "SELECT plan || ' ' || transcode_seconds FROM tenant_plans WHERE tenant_id = '" + tid + "'"),
            "streamer 7200");
}

TEST_F(Tenants, StatusAndPlanChanges) {
  // webhooks starts on because it is neither store nor stream: the plan change at the end must
  // leave it alone.
  auto t = testproc::NewTenant(db_, R"({"store":true,"stream":false,"webhooks":true})");
  ASSERT_TRUE(t);
  std::string id = t->id.String();
  // The match is exact, so "Active" with a capital is refused just like an unknown word or an
  // empty string.
  for (const char* bad : {"deleted", "Active", ""}) {
    auto r = op_->call("POST", "/v1/platform/tenants/" + id + "/status", Json::Object({{"status", bad}}).Dump());
    EXPECT_EQ(r.err(), "status must be active or suspended") << bad;
  }
  auto s = op_->call("POST", "/v1/platform/tenants/" + id + "/status", R"({"status":"suspended"})");
  EXPECT_EQ(s.body, "{\"id\":\"" + id + "\",\"status\":\"suspended\"}\n");
  // The tenant's very next request is refused.
  auto refused = api_->call("GET", "/v1/assets", "", {{"Authorization", "Bearer " + t->member}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.err(), "tenant suspended");
  // Read before the tenant is made active again, while the suspension is the one status change
  // made for this id.
  EXPECT_EQ(One(db_,
                "SELECT metadata::text FROM platform_audit_events WHERE action = 'platform.tenant.set_status' "
                "AND target = '" +
                    id + "'"),
            R"({"status": "suspended"})");
  ASSERT_EQ(op_->call("POST", "/v1/platform/tenants/" + id + "/status", R"({"status":"active"})").status, 200);
  // The same token works again, so suspending blocks the tenant's requests without using up its
  // tokens.
  EXPECT_EQ(api_->call("GET", "/v1/assets", "", {{"Authorization", "Bearer " + t->member}}).status, 200);

  // 0 stands for unlimited, so only values below it are refused.
  auto neg = op_->call("PUT", "/v1/platform/tenants/" + id + "/plan", R"({"plan":"custom","egress_bytes":-1})");
  EXPECT_EQ(neg.err(), "limits must be non-negative (0 = unlimited)");
  auto capital = op_->call("PUT", "/v1/platform/tenants/" + id + "/plan", R"({"plan":"Custom"})");
  EXPECT_EQ(capital.err(), "plan must be a catalog plan name or \"custom\"");
  // Limits left out of a custom plan become 0, which means unlimited.
  auto custom = op_->call("PUT", "/v1/platform/tenants/" + id + "/plan", R"({"plan":"custom"})");
  EXPECT_EQ(custom.body, "{\"tenant_id\":\"" + id +
                             "\",\"plan\":\"custom\",\"limits\":{\"transcode_seconds\":0,\"egress_bytes\":0,"
                             "\"storage_bytes\":0}}\n");
  ASSERT_TRUE(
      db_->Admin("INSERT INTO plan_catalog (name, label, transcode_seconds, egress_bytes, storage_bytes, kind) "
                 "VALUES ('streamer', 'Streamer', 7200, 1000, 2000, 'stream') ON CONFLICT (name) DO NOTHING"));
  // A catalogue plan brings its own limits: the 1 sent in the body is ignored and 7200 from the
  // catalogue row applies.
  auto cat = op_->call("PUT", "/v1/platform/tenants/" + id + "/plan", R"({"plan":"streamer","transcode_seconds":1})");
  ASSERT_EQ(cat.status, 200) << cat.body;
  EXPECT_EQ(cat.json.get("limits")->get("transcode_seconds")->as_int(), 7200);
  // The kind switches the products and keeps the other flags.
  EXPECT_EQ(One(db_, "SELECT capabilities::text FROM tenants WHERE id = '" + id + "'"),
            R"({"store": false, "stream": true, "webhooks": true})");
  // Two rows for the two accepted changes, custom and streamer. The negative limit and the
  // capitalised name left none.
  EXPECT_EQ(Audited("platform.tenant.set_plan", id), 2);
}

TEST_F(Tenants, CapabilitiesReadReplaceAndBulk) {
  // beta_x is not among the names the server knows. It is stored here to see which writes keep it
  // and which drop it.
  auto t = testproc::NewTenant(db_, R"({"live":false,"beta_x":true,"stream":true})");
  auto u = testproc::NewTenant(db_, R"({"store":true})");
  ASSERT_TRUE(t && u);
  std::string id = t->id.String();
  auto got = op_->call("GET", "/v1/platform/tenants/" + id + "/capabilities");
  ASSERT_EQ(got.status, 200);
  // Known names that were not stored, such as autotranscode, are still listed, as false.
  EXPECT_EQ(got.json.members().size(), 11u) << got.body;  // ten known names and the stored unknown one
  EXPECT_TRUE(got.json.get("beta_x")->as_bool());
  EXPECT_FALSE(got.json.get("autotranscode")->as_bool());

  // Bulk keeps unknown stored names; a repeated id counts once.
  auto bulk = op_->call(
      "POST", "/v1/platform/tenants/bulk-capability",
      Json::Object(
          {{"flag", " webhooks "}, {"enabled", true}, {"tenant_ids", Json::Array({id, id, "nope", u->id.String()})}})
          .Dump());
  // Four ids were sent: the first tenant twice, a malformed one and the second tenant. That leaves
  // two distinct tenants, so updated is 2. The blanks around the flag are trimmed.
  EXPECT_EQ(bulk.body, "{\"status\":\"saved\",\"flag\":\"webhooks\",\"enabled\":true,\"updated\":2}\n");
  EXPECT_EQ(One(db_, "SELECT capabilities->>'beta_x' FROM tenants WHERE id = '" + id + "'"), "true");
  EXPECT_EQ(
      op_->call("POST", "/v1/platform/tenants/bulk-capability", R"({"flag":"nope","enabled":true,"all":true})").err(),
      "unknown or non-bulkable flag");
  // The malformed id is dropped, which leaves an empty selection, and that is refused instead of
  // being taken to mean all tenants.
  EXPECT_EQ(op_->call("POST", "/v1/platform/tenants/bulk-capability", R"({"flag":"live","tenant_ids":["x"]})").err(),
            "no tenants selected (set all=true or tenant_ids)");
  auto unknown =
      op_->call("POST", "/v1/platform/tenants/bulk-capability",
                Json::Object({{"flag", "live"}, {"tenant_ids", Json::Array({Uuid::New().String()})}}).Dump());
  // A well-formed id of no tenant passes the selection check but changes nothing.
  EXPECT_EQ(unknown.json.get("updated")->as_int(), 0);
  // The audit row is written even when nothing was updated, and its list leaves out the id that
  // matched no tenant.
  EXPECT_EQ(One(db_,
                "SELECT metadata->>'tenant_ids' FROM platform_audit_events WHERE action = "
                "'platform.tenant.bulk_capability' AND target = 'live'"),
            "[]");

  // A replace keeps exactly the ten known names.
  auto put = op_->call("PUT", "/v1/platform/tenants/" + id + "/capabilities", R"({"store":true,"other":true})");
  EXPECT_EQ(put.body, "{\"status\":\"saved\"}\n");
  auto after = op_->call("GET", "/v1/platform/tenants/" + id + "/capabilities");
  // Down from 11 to 10: the stored beta_x is gone and the unknown "other" was not taken in. Known
  // names left out of the body turn false, as stream does below.
  EXPECT_EQ(after.json.members().size(), 10u) << after.body;
  EXPECT_TRUE(after.json.get("store")->as_bool());
  EXPECT_FALSE(after.json.get("stream")->as_bool());
  // The number 1 is not accepted in place of true.
  EXPECT_EQ(op_->call("PUT", "/v1/platform/tenants/" + id + "/capabilities", R"({"store":1})").err(), "invalid body");
  EXPECT_EQ(op_->call("GET", "/v1/platform/tenants/" + Uuid::New().String() + "/capabilities").status, 404);
}

TEST_F(Tenants, AllowListsAreReplacedWholeOrNotAtAll) {
  auto t = testproc::NewTenant(db_);
  ASSERT_TRUE(t);
  std::string id = t->id.String();
  EXPECT_EQ(op_->call("GET", "/v1/platform/tenants/" + id + "/allowed-codecs").body, "{\"codecs\":[\"h264\"]}\n");
  auto twice = op_->call("PUT", "/v1/platform/tenants/" + id + "/allowed-codecs", R"({"codecs":["av1","av1"]})");
  // The answer repeats the list as sent, with its duplicate, while the table holds the codec once.
  EXPECT_EQ(twice.body, "{\"codecs\":[\"av1\",\"av1\"]}\n");
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM tenant_allowed_codecs WHERE tenant_id = '" + id + "'"), 1);
  // h264 is valid and comes before the bad name, so a server that stored codecs while still
  // checking the list would have changed it. The next read shows av1 alone.
  auto bad = op_->call("PUT", "/v1/platform/tenants/" + id + "/allowed-codecs", R"({"codecs":["h264","vp9"]})");
  EXPECT_EQ(bad.err(), "invalid codec: vp9");
  EXPECT_EQ(op_->call("GET", "/v1/platform/tenants/" + id + "/allowed-codecs").body, "{\"codecs\":[\"av1\"]}\n");

  // Profiles: unknown and malformed ids are skipped; a failing write keeps the old list.
  std::string p1 =
      One(db_, "INSERT INTO encoding_profiles (name, kind) VALUES ('allow-a', 'passthrough') RETURNING id");
  // Neither profile names a tenant, which makes them system profiles; the default-profile checks
  // further down need that. p2 is a valid id, so the failing write below cannot fail for lack of
  // one.
  std::string p2 =
      One(db_, "INSERT INTO encoding_profiles (name, kind) VALUES ('allow-b', 'passthrough') RETURNING id");
  auto put = op_->call("PUT", "/v1/platform/tenants/" + id + "/allowed-profiles",
                       Json::Object({{"profile_ids", Json::Array({"nope", p1, Uuid::New().String()})}}).Dump());
  EXPECT_EQ(put.body, "{\"status\":\"saved\"}\n");
  EXPECT_EQ(op_->call("GET", "/v1/platform/tenants/" + id + "/allowed-profiles").body,
            "{\"profile_ids\":[\"" + p1 + "\"]}\n");
  // A write that fails inside the database leaves the old list in place
  // (before, the list was cleared first and every profile opened up).
  ASSERT_TRUE(
      db_->Admin("CREATE OR REPLACE FUNCTION vostrel_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$ BEGIN RAISE EXCEPTION 'refused'; END $$"));
  // The trigger fires on insert only, so clearing the old list still succeeds and the failure
  // comes after it. The old list survives only if both steps are undone together.
  ASSERT_TRUE(
      db_->Admin("CREATE TRIGGER refuse_insert BEFORE INSERT ON tenant_allowed_profiles FOR EACH ROW "
                 "EXECUTE FUNCTION vostrel_test_refuse()"));
  auto failed = op_->call("PUT", "/v1/platform/tenants/" + id + "/allowed-profiles",
                          Json::Object({{"profile_ids", Json::Array({p2})}}).Dump());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.err(), "save failed");
  // The trigger would refuse inserts for every tenant, so it must go before the next write. The
  // checks just above are EXPECT and not ASSERT, so a mismatch there still lets the test reach
  // this line.
  ASSERT_TRUE(db_->Admin("DROP TRIGGER refuse_insert ON tenant_allowed_profiles"));
  EXPECT_EQ(op_->call("GET", "/v1/platform/tenants/" + id + "/allowed-profiles").body,
            "{\"profile_ids\":[\"" + p1 + "\"]}\n");
  // An empty list is a valid replacement and removes the rows.
  EXPECT_EQ(op_->call("PUT", "/v1/platform/tenants/" + id + "/allowed-profiles", R"({"profile_ids":[]})").status, 200);
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM tenant_allowed_profiles WHERE tenant_id = '" + id + "'"), 0);

  // Default profile: system profiles only; null, absent or empty clears.
  std::string tenant_profile = Uuid::New().String();
  // SET LOCAL lasts until the COMMIT, so the tenant setting and the insert have to share one
  // transaction, and the connection does not keep the setting afterwards.
  ASSERT_TRUE(db_->Admin("BEGIN; SET LOCAL app.current_tenant = '" + id +
                         "'; "
                         "INSERT INTO encoding_profiles (id, tenant_id, name, kind) VALUES ('" +
                         tenant_profile + "', '" + id + "', 'own', 'passthrough'); COMMIT"));
  // The profile belongs to this very tenant and is still refused, because ownership by a tenant is
  // what rules it out.
  EXPECT_EQ(op_->call("PUT", "/v1/platform/tenants/" + id + "/default-profile",
                      Json::Object({{"profile_id", tenant_profile}}).Dump())
                .err(),
            "profile must be a system profile");
  EXPECT_EQ(op_->call("PUT", "/v1/platform/tenants/" + id + "/default-profile", R"({"profile_id":"x"})").err(),
            "invalid profile_id");
  ASSERT_EQ(
      op_->call("PUT", "/v1/platform/tenants/" + id + "/default-profile", Json::Object({{"profile_id", p1}}).Dump())
          .status,
      200);
  EXPECT_EQ(One(db_, "SELECT default_profile_id FROM tenants WHERE id = '" + id + "'"), p1);
  // An empty string clears the default although "x" is refused as malformed, so emptiness has to
  // be looked at before the id is parsed.
  for (const char* clear : {R"({"profile_id":null})", "{}", R"({"profile_id":""})"}) {
    ASSERT_EQ(op_->call("PUT", "/v1/platform/tenants/" + id + "/default-profile", clear).status, 200) << clear;
    // The null test is made in SQL, so the result does not depend on how the helper shows a null.
    EXPECT_EQ(Count(db_, "SELECT count(*) FROM tenants WHERE id = '" + id + "' AND default_profile_id IS NULL"), 1);
  }
}
