// Takedowns and abuse reports through the real server: a takedown switches
// the asset off and records it in one transaction, a second one of the same
// asset is refused (also when two race), a revert switches it on again, and
// the owner is mailed both times. Only the revert switches a taken-down asset
// back on: the tenant's own switch refuses.
#include <thread>

#include "e2e/operator/platform_fixture.h"
#include "testproc/smtpsink.h"

using namespace vostrel;
using platformtest::Count;
using platformtest::One;
using platformtest::PlatformAPI;
using wire::Json;

// Each test makes its own tenant and asset, so takedowns do not collide between tests; the API
// program, the operator and the mail sink are shared by the suite.
class Dmca : public PlatformAPI {
 protected:
  static void SetUpTestSuite() {
    // The sink comes first because the API program is given its port at start.
    sink_ = new testproc::SmtpSink();
    StartAPI({{"VOSTREL_SMTP_HOST", "127.0.0.1"},
              {"VOSTREL_SMTP_PORT", std::to_string(sink_->port())},
              {"VOSTREL_SMTP_FROM", "noreply@vostrel.test"}});
  }
  static void TearDownTestSuite() {
    // The API program, which sends the mail, goes before the sink that receives it.
    PlatformAPI::TearDownTestSuite();
    delete sink_;
  }
  // A tenant with an owner and one asset named name.
  static std::pair<std::string, std::string> tenantWithAsset(const std::string& name, std::string* owner = nullptr,
                                                             std::string* member_token = nullptr) {
    auto t = testproc::NewTenant(db_);
    std::string tid = t->id.String();
    // This row gives the takedown mails a recipient. Requests made as the tenant use the member
    // token from NewTenant instead.
    std::string email = testproc::UniqueEmail("owner");
    (void)db_->Admin("INSERT INTO users (tenant_id, email, password_hash, role) VALUES ('" + tid + "', '" + email +
                     "', 'x', 'owner')");
    // name is pasted into the SQL text, so it must not contain a single quote; double quotes are
    // fine. enabled is left to the column default, which the tests rely on being true.
    std::string aid =
        One(db_, "INSERT INTO assets (tenant_id, name) VALUES ('" + tid + "', '" + name + "') RETURNING id");
    if (owner) *owner = email;
    if (member_token) *member_token = t->member;
    return {tid, aid};
  }
  // The spaces around the complainant are deliberate: the listing is later expected to show
  // "Studio" without them.
  static std::string body(const std::string& tid, const std::string& aid, const std::string& reason) {
    return Json::Object({{"tenant_id", tid}, {"asset_id", aid}, {"complainant", " Studio "}, {"reason", reason}})
        .Dump();
  }
  // Mails pile up over the whole suite. The first test waits for totals of 1 and 2 and ends on
  // exactly 2, so a test that causes mail must not run before it.
  static inline testproc::SmtpSink* sink_ = nullptr;
};

TEST_F(Dmca, TakedownRevertAndTheirRefusals) {
  std::string owner;
  auto [tid, aid] = tenantWithAsset("Clip \"one\"", &owner);
  auto other = tenantWithAsset("elsewhere");
  // Each case spoils one field of an otherwise valid request. The long reason is 3999 letters plus
  // one two-byte character: 4000 characters but 4001 bytes, so the limit is counted in bytes. The
  // last case names an existing asset under the wrong tenant and gets the same 404 as an absent
  // one would.
  struct Case {
    std::string body;
    int status;
    std::string err;
  } refused[] = {
      {body("x", aid, "r"), 400, "invalid tenant id"},
      {body(tid, "x", "r"), 400, "invalid asset id"},
      {body(tid, aid, "   "), 400, "reason required (1-4000 chars)"},
      {body(tid, aid, std::string(3999, 'a') + "\xc3\xa9"), 400, "reason required (1-4000 chars)"},
      {body(other.first, aid, "r"), 404, "asset not found for that tenant"},
  };
  for (const auto& c : refused) {
    auto r = op_->call("POST", "/v1/platform/dmca", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.err(), c.err);
  }
  // Still on after five refusals: a refused request must not touch the asset.
  EXPECT_EQ(One(db_, "SELECT enabled FROM assets WHERE id = '" + aid + "'"), "t");

  // Exactly 4000 bytes, the longest reason accepted, next to the 4001 refused above.
  auto made = op_->call("POST", "/v1/platform/dmca", body(tid, aid, std::string(4000, 'r')));
  ASSERT_EQ(made.status, 201) << made.body;
  std::string did = made.str("id");
  EXPECT_EQ(made.str("status"), "active");
  EXPECT_EQ(made.str("asset_name"), "Clip \"one\"");
  EXPECT_EQ(One(db_, "SELECT enabled FROM assets WHERE id = '" + aid + "'"), "f");
  EXPECT_EQ(Audited("platform.dmca.takedown", did), 1);
  // Waits for the mail instead of reading the sink at once, since it need not have arrived when
  // the response does.
  ASSERT_TRUE(sink_->WaitFor(1));
  auto mail = sink_->Mails().back();
  ASSERT_EQ(mail.rcpt.size(), 1u);
  EXPECT_NE(mail.rcpt[0].find(owner), std::string::npos);
  EXPECT_NE(mail.data.find("Content removed - copyright takedown"), std::string::npos) << mail.data;

  // The asset is already off, but it is the active takedown that causes the 409; once that is
  // reverted, the same request succeeds at the end of the test.
  auto again = op_->call("POST", "/v1/platform/dmca", body(tid, aid, "again"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.err(), "this asset already has an active takedown");

  // A limit of 501 is answered normally, not refused. This is the takedown made above, so
  // reverted_at is still absent.
  auto listed = op_->call("GET", "/v1/platform/dmca?limit=501");
  ASSERT_EQ(listed.status, 200);
  const auto& first = listed.json.get("takedowns")->items().at(0);
  EXPECT_EQ(first.get("complainant")->as_string(), "Studio");
  EXPECT_EQ(first.get("tenant_name")->as_string(), "T");
  EXPECT_FALSE(first.get("reverted_at"));

  EXPECT_EQ(op_->call("POST", "/v1/platform/dmca/" + did + "/revert").body, "{\"status\":\"reverted\"}\n");
  ASSERT_TRUE(sink_->WaitFor(2));
  EXPECT_NE(sink_->Mails().back().data.find("Content restored - takedown reverted"), std::string::npos);
  EXPECT_EQ(One(db_, "SELECT enabled FROM assets WHERE id = '" + aid + "'"), "t");
  // A repeated revert gets 409 and an unknown id gets "takedown not found", so a caller can tell
  // the two apart. Neither adds an audit row for this takedown.
  auto twice = op_->call("POST", "/v1/platform/dmca/" + did + "/revert");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.err(), "already reverted");
  EXPECT_EQ(op_->call("POST", "/v1/platform/dmca/" + Uuid::New().String() + "/revert").err(), "takedown not found");
  EXPECT_EQ(Audited("platform.dmca.revert", did), 1);
  EXPECT_EQ(sink_->Mails().size(), 2u);  // the refused second revert mails nobody
  // After a revert a new takedown of the asset is accepted.
  EXPECT_EQ(op_->call("POST", "/v1/platform/dmca", body(tid, aid, "new notice")).status, 201);
}

TEST_F(Dmca, RacingTakedownsLeaveOneRecordAndAFailedRevertKeepsItActive) {
  auto [tid, aid] = tenantWithAsset("raced");
  // One slot per thread: each writes only its own element, so no lock is needed, and the joins
  // make the results visible before they are counted.
  std::vector<int> codes(6);
  std::vector<std::thread> th;
  // i is copied because the loop goes on changing it. tid and aid are structured bindings, which
  // C++17 does not let a lambda capture by plain name, hence the explicit reference captures.
  for (size_t i = 0; i < codes.size(); ++i)
    th.emplace_back([&, i, &tid = tid, &aid = aid] {
      codes[i] = op_->call("POST", "/v1/platform/dmca", body(tid, aid, "race")).status;
    });
  for (auto& t : th) t.join();
  // Of six requests one gets 201 and the other five 409. Checking both counts also rules out a
  // loser that ends in a server error.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 201), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), static_cast<long>(codes.size()) - 1);
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM dmca_takedowns WHERE asset_id = '" + aid + "' AND status = 'active'"), 1);

  // The switch-on fails: the revert answers the failure and nothing changes.
  std::string did = One(db_, "SELECT id FROM dmca_takedowns WHERE asset_id = '" + aid + "'");
  // OR REPLACE lets the test run again on the same database, since the function is not dropped
  // afterwards.
  ASSERT_TRUE(
      db_->Admin("CREATE OR REPLACE FUNCTION vostrel_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$ BEGIN RAISE EXCEPTION 'refused'; END $$"));
  // The trigger makes each update of an assets row raise an error, so the revert fails at the step
  // that switches the asset on.
  ASSERT_TRUE(
      db_->Admin("CREATE TRIGGER refuse_enable BEFORE UPDATE ON assets FOR EACH ROW "
                 "EXECUTE FUNCTION vostrel_test_refuse()"));
  auto failed = op_->call("POST", "/v1/platform/dmca/" + did + "/revert");
  // Dropped before the answer is checked: the trigger covers the whole table and would break later
  // updates of other assets too.
  ASSERT_TRUE(db_->Admin("DROP TRIGGER refuse_enable ON assets"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.err(), "revert failed");
  // The takedown still active and the asset still off show that the revert undid its own part when
  // the switch-on failed.
  EXPECT_EQ(One(db_, "SELECT status FROM dmca_takedowns WHERE id = '" + did + "'"), "active");
  EXPECT_EQ(One(db_, "SELECT enabled FROM assets WHERE id = '" + aid + "'"), "f");
  // The same revert now succeeds, so the failed attempt left nothing behind that blocks a retry.
  EXPECT_EQ(op_->call("POST", "/v1/platform/dmca/" + did + "/revert").status, 200);
}

TEST_F(Dmca, ReportsInboxOpenFirstAndDismiss) {
  auto [tid, aid] = tenantWithAsset("reported");
  // Dated a day back so that order by age alone would put it second. It comes first only because
  // it is still open while the newer one is dismissed.
  std::string old_open =
      One(db_,
          "INSERT INTO dmca_reports (asset_id, tenant_id, asset_name, reporter, reason, "
          "created_at) VALUES ('" +
              aid + "', '" + tid + "', 'reported', 'a', 'r', now() - interval '1 day') RETURNING id");
  // No tenant_id is given here: the listing is expected to return it as an empty string, while the
  // unset reporter_ip is left out altogether.
  std::string newer = One(db_, "INSERT INTO dmca_reports (asset_id, asset_name, reporter, reason) VALUES ('" + aid +
                                   "', 'reported', 'b', 'r') RETURNING id");
  EXPECT_EQ(op_->call("POST", "/v1/platform/dmca/reports/" + newer + "/dismiss").body, "{\"status\":\"dismissed\"}\n");
  EXPECT_EQ(op_->call("POST", "/v1/platform/dmca/reports/" + Uuid::New().String() + "/dismiss").err(),
            "report not found");
  auto list = op_->call("GET", "/v1/platform/dmca/reports");
  ASSERT_EQ(list.status, 200);
  const auto& items = list.json.get("reports")->items();
  ASSERT_GE(items.size(), 2u);
  // The fixed positions need these two to head the inbox: another open report newer than old_open
  // could push them down.
  EXPECT_EQ(items[0].get("id")->as_string(), old_open);
  EXPECT_EQ(items[1].get("id")->as_string(), newer);
  EXPECT_EQ(items[1].get("tenant_id")->as_string(), "");
  EXPECT_FALSE(items[1].get("reporter_ip"));
}

TEST_F(Dmca, OnlyTheRevertSwitchesATakenDownAssetBackOn) {
  std::string member;
  auto [tid, aid] = tenantWithAsset("disputed", nullptr, &member);
  // The tenant's own switch, called with the member token and not through the operator session.
  auto toggle = [&, &aid = aid](bool on) {
    return api_->call("POST", "/v1/assets/" + aid + "/enabled", on ? R"({"enabled":true})" : R"({"enabled":false})",
                      {{"Authorization", "Bearer " + member}});
  };
  // Reads the column itself, so the checks do not depend on what the API answers.
  auto enabled = [&, &aid = aid] { return One(db_, "SELECT enabled FROM assets WHERE id = '" + aid + "'"); };
  auto made = op_->call("POST", "/v1/platform/dmca", body(tid, aid, "notice"));
  ASSERT_EQ(made.status, 201) << made.body;

  auto on = toggle(true);
  EXPECT_EQ(on.status, 409) << on.body;
  EXPECT_EQ(on.err(), "this asset was taken down by the platform and only the platform can restore it");
  EXPECT_EQ(enabled(), "f");
  EXPECT_EQ(toggle(false).status, 200);  // switching off stays the tenant's own
  EXPECT_EQ(enabled(), "f");
  // An asset that does not exist gets 404, not the takedown's 409.
  EXPECT_EQ(api_->call("POST", "/v1/assets/" + Uuid::New().String() + "/enabled", R"({"enabled":true})",
                       {{"Authorization", "Bearer " + member}})
                .status,
            404);

  ASSERT_EQ(op_->call("POST", "/v1/platform/dmca/" + made.str("id") + "/revert").status, 200);
  EXPECT_EQ(enabled(), "t");
  EXPECT_EQ(toggle(false).status, 200);
  EXPECT_EQ(enabled(), "f");
  // The same call that got 409 above now passes: the refusal depends on an active takedown, not on
  // the asset ever having had one.
  EXPECT_EQ(toggle(true).status, 200);
  EXPECT_EQ(enabled(), "t");
}
