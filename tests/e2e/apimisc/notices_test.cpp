// Platform notices through the running API: operator writes and checks,
// visibility per audience and window, order, dismissals.
#include <set>

#include "e2e/apimisc/api_support.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_apimisc_notices_test {

using namespace vostrel;
using namespace vostrel::apitest;
using apitest::Reply;

namespace {
// Builds a valid notice without a time window; tests change single fields from there.
json notice(std::string severity, std::string audience, std::string title, bool active = true) {
  return {{"severity", severity}, {"audience", audience}, {"title", title}, {"body", "b"}, {"active", active}};
}
// Titles of the listed notices among `ids`, in list order.
std::vector<std::string> titles(const Reply& r, const std::set<std::string>& ids) {
  std::vector<std::string> out;
  for (auto& n : r.body["notifications"])
    if (ids.count(n["id"])) out.push_back(n["title"]);
  return out;
}
}  // namespace

// Sends one notice per rule through the create route, then checks update and delete errors and the
// records a create leaves behind. Accepted notices stay in the table.
TEST(NotificationsApi, OperatorValidation) {
  APIMISC_SETUP();
  Uuid op_id;
  std::string op = fx.Operator(op_id);
  // 67 characters of three bytes each make 201 bytes. The title is refused below, so the limit of
  // 200 counts bytes, not characters.
  std::string three_byte;
  for (int i = 0; i < 67; ++i) three_byte += "\xe2\x82\xac";
  struct Case {
    json body;
    std::string error;  // "" = accepted
  };
  // Takes the notice by value, so "ok" stays unchanged and calls can be nested to alter two
  // fields.
  auto with = [](json j, const std::string& k, json v) {
    j[k] = v;
    return j;
  };
  json ok = notice("info", "all", "t");
  json no_sev = ok;
  no_sev.erase("severity");
  // With severity and audience both wrong, the severity is reported, so it is checked first;
  // "Info" fails because case matters. A blank or null starts_at means no start, but a blank
  // before a real time is not trimmed and is refused, as is a date without a time. The end may
  // equal the start, yet not lie one second before it, and an end in the past is accepted.
  std::vector<Case> cases = {
      {no_sev, "severity must be info|warn|critical"},
      {with(with(ok, "severity", "Info"), "audience", "x"), "severity must be info|warn|critical"},
      {with(ok, "audience", "everyone"), "audience must be guests|tenants|all"},
      {with(ok, "title", std::string(200, 't')), ""},
      {with(ok, "title", std::string(201, 't')), "title too long"},
      {with(ok, "title", three_byte), "title too long"},
      {with(ok, "title", ""), ""},
      {with(ok, "body", std::string(4000, 'b')), ""},
      {with(ok, "body", std::string(4001, 'b')), "body too long"},
      {with(ok, "starts_at", "   "), ""},
      {with(ok, "starts_at", nullptr), ""},
      {with(ok, "starts_at", " 2030-01-01T00:00:00Z"), "invalid starts_at"},
      {with(ok, "starts_at", "2030-01-01"), "invalid starts_at"},
      {with(ok, "starts_at", "2030-01-01T10:00:00.5+02:00"), ""},
      {with(ok, "ends_at", "tomorrow"), "invalid ends_at"},
      {with(with(ok, "starts_at", "2030-01-01T10:00:00Z"), "ends_at", "2030-01-01T10:00:00Z"), ""},
      {with(with(ok, "starts_at", "2030-01-01T10:00:00Z"), "ends_at", "2030-01-01T09:59:59Z"),
       "ends_at before starts_at"},
      {with(ok, "ends_at", "2001-01-01T00:00:00Z"), ""},
  };
  for (auto& c : cases) {
    auto r = api.Post("/v1/platform/notifications", op, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 201) << c.body.dump().substr(0, 80) << " " << r.raw;
    } else {
      EXPECT_EQ(r.status, 400) << c.body.dump().substr(0, 80);
      EXPECT_EQ(r.error(), c.error) << c.body.dump().substr(0, 80);
    }
  }
  // The half second and the +02:00 offset survive as an instant in UTC.
  auto r = api.Post("/v1/platform/notifications", op, with(ok, "starts_at", "2030-01-01T10:00:00.5+02:00"));
  // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC. The stored time is returned in UTC, not in the form
  // it was sent.
  EXPECT_EQ(r.body["starts_at"], "2030-01-01T08:00:00.5Z");
  // Unset times are left out of the answer instead of being sent as null.
  EXPECT_FALSE(r.body.contains("ends_at"));
  EXPECT_FALSE(r.body.contains("updated_at"));
  // The body also lacks a severity, but the wrong type of "active" already fails while decoding,
  // before any field is checked.
  EXPECT_EQ(api.Do("POST", "/v1/platform/notifications", op, "{\"active\":\"yes\"}").error(), "invalid body");
  EXPECT_EQ(api.Do("PATCH", "/v1/platform/notifications/xyz", op, "garbage").error(), "invalid id");

  // The body is valid so that the unknown id is the only thing to refuse.
  auto missing = api.Do("PATCH", "/v1/platform/notifications/" + Uuid::New().String(), op, ok.dump());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "notification not found");
  EXPECT_EQ(api.Do("DELETE", "/v1/platform/notifications/" + Uuid::New().String(), op).raw,
            "{\"error\":\"notification not found\"}\n");

  // A create is audited and logged as an in-app communication.
  auto made = api.Post("/v1/platform/notifications", op, notice("warn", "tenants", "audited"));
  std::string id = made.body["id"];
  // Also matches the operator's id, which ties the audit row to the token that made the request.
  EXPECT_EQ(fx.Scalar("SELECT count(*) FROM platform_audit_events WHERE action = 'platform.notification.create' AND "
                      "target = '" +
                      id + "' AND admin_id = '" + op_id.String() + "'"),
            "1");
  // Joins the columns into one string because Scalar returns a single value; a NULL in any joined
  // column would make the whole result NULL and fail the check. The recipient is the audience, and
  // no tenant is set. The title must stay unique, as only the first row is read.
  EXPECT_EQ(
      fx.Scalar("SELECT channel || '|' || recipient || '|' || subject || '|' || body || '|' || purpose || '|' || "
                "provider || '|' || status || '|' || (tenant_id IS NULL) FROM comms_log WHERE subject = 'audited'"),
      "notification|tenants|audited|b|notice|in-app|sent|true");
  // A refused create leaves no log row.
  EXPECT_EQ(api.Post("/v1/platform/notifications", op, notice("loud", "all", "refused")).status, 400);
  EXPECT_EQ(fx.Scalar("SELECT count(*) FROM comms_log WHERE subject = 'refused'"), "0");
}

// Creates eight notices that differ in audience, window and state, then reads them as guest,
// tenant user and operator. The dismissal, update and delete steps at the end work on the same
// notices, so their order matters.
TEST(NotificationsApi, VisibilityOrderAndDismissals) {
  APIMISC_SETUP();
  Uuid op_id;
  std::string op = fx.Operator(op_id);
  // Both users share one tenant, which lets the dismissal checks tell "per user" from "per
  // tenant".
  Uuid t = fx.Tenant("Notice Co");
  auto alice = fx.User(t, "viewer");
  auto bob = fx.User(t, "owner");
  std::set<std::string> ids;
  std::map<std::string, std::string> id_of;
  // Creates the notice and records its id for the filter and for lookup by title. Titles must
  // differ, since a repeated one would replace the earlier id in id_of.
  auto create = [&](json body) {
    auto r = api.Post("/v1/platform/notifications", op, body);
    EXPECT_EQ(r.status, 201) << r.raw;
    std::string id = r.body["id"];
    ids.insert(id);
    id_of[body["title"]] = id;
    return id;
  };
  // The order of creation is part of the expected results: among equal severities the newer notice
  // is listed first, so "info-newer" has to come after the other two info notices.
  create(notice("critical", "all", "crit-all"));
  create(notice("info", "guests", "guests-only"));
  create(notice("info", "tenants", "tenants-only"));
  create(notice("info", "all", "info-newer"));
  create(notice("warn", "all", "inactive", false));
  // Active, but its window has not opened yet, so only the operator sees it.
  json later = notice("critical", "all", "future");
  later["starts_at"] = "2099-01-01T00:00:00Z";
  create(later);
  // Active, but already ended; it must stay hidden despite the highest severity.
  json past = notice("critical", "all", "over");
  past["ends_at"] = "2001-01-01T00:00:00Z";
  create(past);
  json open_window = notice("warn", "tenants", "windowed");
  open_window["starts_at"] = "2001-01-01T00:00:00Z";
  open_window["ends_at"] = "2099-01-01T00:00:00Z";
  create(open_window);

  // Guests get the audiences "all" and "guests". Severity goes first, then age: the critical
  // notice leads although it is the oldest, and "info-newer" comes before "guests-only".
  EXPECT_EQ(titles(api.Get("/v1/public/notifications"), ids),
            (std::vector<std::string>{"crit-all", "info-newer", "guests-only"}));
  // Tenant users get "all" and "tenants"; the warning lands between critical and info. Inactive,
  // future and ended notices are missing from both lists.
  EXPECT_EQ(titles(api.Get("/v1/notifications", alice.token), ids),
            (std::vector<std::string>{"crit-all", "windowed", "info-newer", "tenants-only"}));
  auto all = api.Get("/v1/platform/notifications", op);
  ASSERT_EQ(all.status, 200);
  // All eight, including the inactive, the future and the ended one.
  EXPECT_EQ(titles(all, ids).size(), 8u);
  EXPECT_EQ(titles(all, ids).front(), "windowed");  // newest first, whatever the severity
  for (auto& n : all.body["notifications"]) {
    if (n["title"] == "crit-all") {
      // A notice created without a window has neither key, not even as null.
      EXPECT_FALSE(n.contains("starts_at") || n.contains("ends_at"));
    }
  }
  EXPECT_EQ(api.Get("/v1/notifications").status, 401);

  // Dismissals are per user and idempotent; the inbox keeps them marked.
  std::string crit = id_of["crit-all"];
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(api.Post("/v1/notifications/" + crit + "/dismiss", alice.token, json::object()).raw,
              "{\"status\":\"dismissed\"}\n");
  // Two dismissals gave the same answer but left a single row.
  EXPECT_EQ(fx.Scalar("SELECT count(*) FROM notification_dismissals WHERE notification_id = '" + crit + "'"), "1");
  EXPECT_EQ(titles(api.Get("/v1/notifications", alice.token), ids),
            (std::vector<std::string>{"windowed", "info-newer", "tenants-only"}));
  // Bob is in the same tenant and still sees the notice that Alice dismissed.
  EXPECT_EQ(titles(api.Get("/v1/notifications", bob.token), ids).front(), "crit-all");
  auto inbox = api.Get("/v1/notifications/inbox", alice.token);
  EXPECT_EQ(titles(inbox, ids), (std::vector<std::string>{"crit-all", "windowed", "info-newer", "tenants-only"}));
  for (auto& n : inbox.body["notifications"]) {
    if (ids.count(n["id"])) {
      // The flag must be true for the dismissed notice and false for the others; notices of other
      // tests are skipped.
      EXPECT_EQ(n["dismissed"], n["id"] == crit) << n.dump();
    }
  }
  EXPECT_EQ(api.Post("/v1/notifications/" + crit + "/restore", alice.token, json::object()).raw,
            "{\"status\":\"restored\"}\n");
  // Nothing left to restore: nothing matched.
  EXPECT_EQ(api.Post("/v1/notifications/" + crit + "/restore", alice.token, json::object()).status, 404);
  EXPECT_EQ(titles(api.Get("/v1/notifications", alice.token), ids).front(), "crit-all");
  auto unknown = api.Post("/v1/notifications/" + Uuid::New().String() + "/dismiss", alice.token, json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "notification not found");
  EXPECT_EQ(api.Post("/v1/notifications/bad/dismiss", alice.token, json::object()).error(), "invalid id");

  // An update replaces the whole notice: no window and no "active" switch it off and clear it.
  std::string w = id_of["windowed"];
  // Leaves out "active", starts_at and ends_at; the missing switch counts as off here, while the
  // notice had been created active.
  auto upd = api.Do("PATCH", "/v1/platform/notifications/" + w, op,
                    json{{"severity", "info"}, {"audience", "all"}, {"title", "windowed"}}.dump());
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.body["active"], false);
  EXPECT_FALSE(upd.body.contains("starts_at") || upd.body.contains("ends_at"));
  // The notice is gone from the tenant list because it is inactive now, although its audience was
  // widened to "all".
  EXPECT_EQ(titles(api.Get("/v1/notifications", alice.token), ids),
            (std::vector<std::string>{"crit-all", "info-newer", "tenants-only"}));

  // Deleting a notice takes its dismissals along.
  EXPECT_EQ(api.Post("/v1/notifications/" + crit + "/dismiss", bob.token, json::object()).status, 200);
  EXPECT_EQ(api.Do("DELETE", "/v1/platform/notifications/" + crit, op).raw, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(fx.Scalar("SELECT count(*) FROM notification_dismissals WHERE notification_id = '" + crit + "'"), "0");
  EXPECT_EQ(titles(api.Get("/v1/public/notifications"), ids), (std::vector<std::string>{"info-newer", "guests-only"}));
}

}  // namespace e2e_apimisc_notices_test
