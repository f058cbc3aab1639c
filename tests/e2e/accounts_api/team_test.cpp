// Team members through the real server.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "auth/refresh.h"
#include "redis/redis.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/accounts_api.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_accounts_api_team_test {

using namespace accounts_test;
using namespace vostrel;

namespace {
// Sends invitations, role changes and status changes under the tokens of owners, members and
// viewers, and checks the answers and the stored user rows. The helpers build the requests and
// leave the token to the caller, so one action can be tried under different roles. Changes build
// on each other within a test: the invited user is later the duplicate and the second entry of the
// list, and a session has to be open before the suspension that should end it.
std::string inviteBody(const std::string& email, const std::string& role, const std::string& name = "New One") {
  return wire::Marshal(wire::Json::Map({{"email", email}, {"name", name}, {"role", role}}));
}
// The id goes into the path as given, so a malformed one such as "123" reaches the server's own
// check.
Resp patchRole(const std::string& token, const std::string& id, const std::string& role) {
  return call({"PATCH", "/v1/team/" + id + "/role", token, wire::Marshal(wire::Json::Map({{"role", role}})), {}});
}
Resp setStatus(const std::string& token, const std::string& id, const std::string& status) {
  return post("/v1/team/" + id + "/status", token, wire::Marshal(wire::Json::Map({{"status", status}})));
}
}  // namespace

TEST(Team, InviteNormalisesTheAddressAndHandsOutATemporaryPassword) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  std::string addr = "new-" + Uuid::New().String().substr(0, 6);
  auto r = post("/v1/team", t.owner.token, inviteBody("  " + addr + "@EXAMPLE.Test \n", "member", " Name "));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string email = addr + "@example.test";
  EXPECT_EQ(r.str("email"), email);
  EXPECT_EQ(r.str("name"), " Name ");  // kept as sent
  EXPECT_EQ(r.str("role"), "member");
  EXPECT_EQ(r.str("status"), "active");
  std::string pw = r.str("temp_password");
  ASSERT_EQ(pw.size(), 24u);
  // Compared in order, so a new or moved field fails here; a password hash must not appear among
  // them.
  EXPECT_EQ(keys(r.json),
            (std::vector<std::string>{"id", "email", "name", "role", "status", "created_at", "temp_password"}));

  // Stored hashed, verified, and usable at once.
  auto id = Uuid::Parse(r.str("id"));
  ASSERT_TRUE(id.has_value());
  auto row = a->st.queries.GetUserByID(Context::Background(), {*id, t.id});
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->email_verified);
  EXPECT_TRUE(*auth::VerifyPassword(pw, row->password_hash));

  // Sent in the normalised form, so it collides with the address first given in capitals. An
  // address is unique within a tenant: the other tenant below may invite it too.
  auto dup = post("/v1/team", t.owner.token, inviteBody(email, "viewer"));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.str("error"), "could not create user (email may already exist)");
  EXPECT_EQ(post("/v1/team", newTenant().owner.token, inviteBody(email, "viewer")).status, 201);

  // "x@y" passes the address check, so the rows that use it with a bad role fail on the role
  // alone. "Member" shows that case counts, and a number as the address fails while the body is
  // read, before the checks on the fields.
  struct Case {
    std::string body, error;
  } bad[] = {
      {inviteBody("   ", "member"), "valid email required"},
      {inviteBody("no-at-sign", "member"), "valid email required"},
      {inviteBody("x@y", "Member"), "role must be member or viewer"},
      {inviteBody("x@y", "owner"), "role must be member or viewer"},
      {R"({"email":"x@y"})", "role must be member or viewer"},
      {R"({"email":5})", "invalid body"},
  };
  for (const auto& c : bad) {
    auto b = post("/v1/team", t.owner.token, c.body);
    EXPECT_EQ(b.status, 400) << c.body;
    EXPECT_EQ(b.str("error"), c.error) << c.body;
  }

  // Everyone in the tenant lists it, oldest first; no password leaves.
  auto viewer = addUser(t, "viewer");
  auto list = get("/v1/team", viewer.token);
  ASSERT_EQ(list.status, 200) << list.body;
  // A reference into list, which must stay alive while team is used.
  const auto& team = list.json.get("team")->items();
  // The owner, the invited user and the viewer: the refused invitations added nobody.
  ASSERT_EQ(team.size(), 3u);
  EXPECT_EQ(team[0].get("role")->as_string(), "owner");
  EXPECT_EQ(list.body.find("temp_password"), std::string::npos);
  EXPECT_EQ(list.body.find("password_hash"), std::string::npos);
  // With the oldest first, offset 1 skips the owner and lands on the invited user.
  EXPECT_EQ(get("/v1/team?limit=1&offset=1", viewer.token).json.get("team")->items()[0].get("email")->as_string(),
            email);
  EXPECT_EQ(post("/v1/team", viewer.token, inviteBody("v@x", "viewer")).str("error"), "insufficient role");
}

TEST(Team, RoleAndStatusChangesSpareTheOwnerAndTheCaller) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto member = addUser(t, "member");
  auto second_owner = addUser(t, "owner");
  auto own = t.owner.id.String();
  auto mid = member.id.String();

  // Holds the answer itself, so the ten requests are sent in order while the array is filled,
  // before the first check runs. None of them may change the member, whose role is first altered
  // by the demotion below.
  struct Case {
    Resp r;
    int status;
    std::string error;
  } cases[] = {
      {patchRole(t.owner.token, own, "viewer"), 403, "cannot change your own role"},
      {setStatus(t.owner.token, own, "suspended"), 403, "cannot change your own status"},
      {patchRole(t.owner.token, second_owner.id.String(), "member"), 403, "the owner role cannot be changed"},
      {setStatus(t.owner.token, second_owner.id.String(), "active"), 403, "the owner cannot be suspended"},
      {patchRole(t.owner.token, newTenant().owner.id.String(), "viewer"), 404, "user not found"},
      {patchRole(t.owner.token, Uuid::New().String(), "viewer"), 404, "user not found"},
      {patchRole(t.owner.token, "123", "viewer"), 400, "invalid id"},
      {patchRole(t.owner.token, mid, "owner"), 400, "role must be member or viewer"},
      {setStatus(t.owner.token, mid, "deleted"), 400, "status must be active or suspended"},
      {patchRole(member.token, mid, "viewer"), 403, "insufficient role"},
  };
  // An owner is refused even for "active", which would change nothing. A user of another tenant
  // gets the same 404 as an unknown id, so the answer does not reveal that the id exists. A member
  // who tries to change their own role meets the role guard before the rule about oneself.
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.error << ": " << c.r.body;
    EXPECT_EQ(c.r.str("error"), c.error);
  }

  auto demote = patchRole(t.owner.token, mid, "viewer");
  ASSERT_EQ(demote.status, 200) << demote.body;
  EXPECT_EQ(demote.body, "{\"role\":\"viewer\",\"status\":\"updated\"}\n");
  auto row = a->st.queries.GetUserByID(Context::Background(), {member.id, t.id});
  EXPECT_EQ(row->role, "viewer");
  // The member's current role counts on the same access token.
  EXPECT_EQ(get("/v1/me", member.token).str("role"), "viewer");

  auto rdb = redis::Connect(Context::Background(), a->db->RedisURL());
  ASSERT_TRUE(rdb.has_value());
  auth::RefreshStore rs(*rdb, std::chrono::hours(1));
  // Issued before the suspension so that there is a session for it to end; the store uses the
  // server's own Redis.
  auto session = rs.Issue(Context::Background(), member.id, t.id);
  ASSERT_TRUE(session.has_value());

  auto sus = setStatus(t.owner.token, mid, "suspended");
  ASSERT_EQ(sus.status, 200) << sus.body;
  EXPECT_EQ(sus.body, "{\"status\":\"suspended\"}\n");
  // Read from the store, to show that the status was saved and not just echoed.
  EXPECT_EQ(a->st.queries.GetUserByID(Context::Background(), {member.id, t.id})->status, "suspended");
  // Sessions opened before the suspension do not come back with reactivation.
  EXPECT_FALSE(rs.Validate(Context::Background(), *session).has_value());
  EXPECT_EQ(setStatus(t.owner.token, mid, "active").str("status"), "active");
  EXPECT_EQ(setStatus(t.owner.token, mid, "active").status, 200);  // again: still fine
}

}  // namespace e2e_accounts_api_team_test
