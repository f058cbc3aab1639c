// The operator's storage-node routes through the real API program:
// enrolment with certificates from the platform authority, serve modes,
// roles, write acceptance, the strategy, tenant pins and deletion.
#include "e2e/storagenodes/fixture.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_storagenodes_management_test {

using namespace vostrel;
using namespace vostrel::nodestest;

namespace {

// Goes from refused bodies to three accepted enrolments (two agents and one S3 node), then checks
// the listing and the audit trail against the ids those enrolments returned.
TEST_F(StorageNodesE2E, EnrolmentValidatesAndIssuesCertificates) {
  // Label and kind are checked as trimmed text, so " __parent__ " is as reserved as the bare name,
  // and a blank bucket or host counts as missing. Kind is case-sensitive: "Agent" is refused.
  struct Bad {
    std::string body;
    int status;
    std::string err;
  } bad[] = {
      {"{", 400, "invalid body"},
      {J({{"label", "  "}, {"kind", "agent"}, {"host", "h"}}), 400, "label is required"},
      {J({{"label", "__parent__"}, {"kind", "agent"}, {"host", "h"}}), 400, "label __parent__ is reserved"},
      {J({{"label", " __parent__ "}, {"kind", "s3"}, {"s3_bucket", "b"}}), 400, "label __parent__ is reserved"},
      {J({{"label", "n"}, {"kind", "Agent"}, {"host", "h"}}), 400, "kind must be agent or s3"},
      {J({{"label", "n"}, {"kind", "local"}}), 400, "kind must be agent or s3"},
      {J({{"label", "n"}, {"kind", "s3"}, {"s3_bucket", "  "}}), 400, "s3_bucket is required for s3 nodes"},
      {J({{"label", "n"}, {"kind", "agent"}, {"host", " "}}), 400, "host is required for agent nodes"},
  };
  for (auto& b : bad) {
    auto r = op_.call("POST", "/v1/platform/storage/nodes", b.body);
    EXPECT_EQ(r.status, b.status) << b.body << " " << r.body;
    EXPECT_EQ(r.err(), b.err) << b.body;
  }
  // api_->call sends no operator session here, so the route that op_ can use answers 401.
  EXPECT_EQ(api_->call("GET", "/v1/platform/storage/nodes").status, 401);

  // Six characters of a random UUID keep the label apart from nodes that other tests leave in the
  // database.
  std::string label = "agent-" + Uuid::New().String().substr(0, 6);
  // The padding around label and kind must be trimmed before they are used; "STREAM" shows what
  // becomes of a role in the wrong case.
  auto a = op_.call("POST", "/v1/platform/storage/nodes",
                    J({{"label", " " + label + " "}, {"kind", " agent "}, {"host", "node1"}, {"role", "STREAM"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  std::vector<std::string> keys;
  // The vectors are compared in order, so a reordered or extra field in the answer fails here too.
  for (auto& m : a.json.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "kind", "url", "node_cert", "node_key", "ca_cert",
                                            "client_cert", "read_token_pub", "release_base", "instructions"}));
  EXPECT_EQ(str(a.json, "label"), label);
  EXPECT_EQ(str(a.json, "release_base"), "http://127.0.0.1:8082");  // where its installer fetches vostrel-store
  EXPECT_EQ(str(a.json, "url"), "https://node1:9443");
  EXPECT_NE(str(a.json, "node_key").find("PRIVATE KEY"), std::string::npos);
  // 43 characters are 32 bytes in base64 without padding (256 bits at 6 per character, rounded
  // up).
  EXPECT_EQ(str(a.json, "read_token_pub").size(), 43u);
  // The API needs the client key to reach the node itself: the answer must not carry it, while the
  // row queried below must hold one.
  EXPECT_EQ(a.body.find("client_key"), std::string::npos);
  auto cn = db_->Pool()->Query(
      Context::Background(), "SELECT role, client_key <> '' FROM storage_nodes WHERE id = '" + str(a.json, "id") + "'");
  ASSERT_TRUE(cn && cn->Next());
  EXPECT_EQ(cn->Text(0), "combo");  // an unknown role (case matters) is "combo"
  EXPECT_EQ(cn->Text(1), "t");

  // A second enrolment uses the same stored authority.
  auto b = op_.call("POST", "/v1/platform/storage/nodes",
                    J({{"label", label + "-b"}, {"kind", "agent"}, {"host", "127.0.0.1"}, {"role", " store "}}));
  ASSERT_EQ(b.status, 201) << b.body;
  // The same CA text in both answers and a single platform_ca row show that the second call reused
  // the authority instead of making another.
  EXPECT_EQ(str(b.json, "ca_cert"), str(a.json, "ca_cert"));
  EXPECT_EQ(count(db_, "SELECT count(*) FROM platform_ca"), 1);

  // An S3 node has no URL of its own, starts in proxy mode and, like the agent above, falls back
  // to the role combo, here from "archive".
  auto s3 = op_.call("POST", "/v1/platform/storage/nodes",
                     J({{"label", label + "-s3"},
                        {"kind", "s3"},
                        {"s3_bucket", " media "},
                        {"s3_secret_key", "s3-secret-value"},
                        {"role", "archive"}}));
  ASSERT_EQ(s3.status, 201) << s3.body;
  EXPECT_EQ(str(s3.json, "url"), "");
  EXPECT_EQ(str(s3.json, "role"), "combo");
  EXPECT_EQ(str(s3.json, "serve_mode"), "proxy");
  EXPECT_TRUE(s3.json.get("last_health_at")->is_null());
  EXPECT_EQ(s3.body.find("s3-secret-value"), std::string::npos) << "no S3 secret in the view";
  // The bucket was sent as " media ", so finding 'media' proves that it is trimmed before it is
  // stored.
  EXPECT_EQ(count(db_, "SELECT count(*) FROM storage_nodes WHERE label = '" + label + "-s3' AND s3_bucket = 'media'"),
            1);

  // The listing shows no key or certificate material.
  auto list = op_.call("GET", "/v1/platform/storage/nodes");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(list.body.find("CERTIFICATE"), std::string::npos);
  // Enrolment writes one audit event per node, with the node's id as target. Filtering on the
  // three ids leaves out the events of other tests.
  EXPECT_EQ(count(db_,
                  "SELECT count(*) FROM platform_audit_events WHERE action = 'platform.storage.node_register' "
                  "AND target IN ('" +
                      str(a.json, "id") + "', '" + str(b.json, "id") + "', '" + str(s3.json, "id") + "')"),
            3);
}

// One agent node goes through its settings in turn, and the steps build on each other. The audit
// count at the end depends on how many changes to this node succeeded, so another successful
// change above means raising that number.
TEST_F(StorageNodesE2E, SwitchesServeModesRolesStrategyPinsAndDeletion) {
  std::string label = "cfg-" + Uuid::New().String().substr(0, 6);
  auto agent = op_.call("POST", "/v1/platform/storage/nodes", J({{"label", label}, {"kind", "agent"}, {"host", "h1"}}));
  auto s3 =
      op_.call("POST", "/v1/platform/storage/nodes", J({{"label", label + "-s3"}, {"kind", "s3"}, {"s3_bucket", "b"}}));
  ASSERT_EQ(agent.status, 201);
  ASSERT_EQ(s3.status, 201);
  // unknown is a well-formed id without a row, for the 404 answers; "nope" in the table doesn't
  // parse and gets 400.
  std::string id = str(agent.json, "id"), s3id = str(s3.json, "id"), unknown = Uuid::New().String();
  std::string mode = "/v1/platform/storage/nodes/" + id + "/serve-mode";

  struct Case {
    std::string path, body;
    int status;
    std::string answer;  // error text, or the serve_mode answered
  } cases[] = {
      {mode, J({{"serve_mode", " proxy"}}), 400, "serve_mode must be proxy|presigned|token|cdn"},
      {mode, J({{"serve_mode", "token"}, {"public_url", "ftp://x.test"}}), 400,
       "token mode requires an http(s) public_url"},
      {mode, J({{"serve_mode", "token"}, {"public_url", "http://"}}), 400, "token mode requires an http(s) public_url"},
      {mode, J({{"serve_mode", "presigned"}}), 400, "presigned requires an s3 node"},
      {mode, J({{"serve_mode", "cdn"}, {"cdn_url", "cdn.test"}}), 400, "cdn mode requires an http(s) cdn_url"},
      {"/v1/platform/storage/nodes/" + unknown + "/serve-mode", J({{"serve_mode", "proxy"}}), 404, "node not found"},
      {"/v1/platform/storage/nodes/nope/serve-mode", J({{"serve_mode", "proxy"}}), 400, "invalid id"},
      {mode, J({{"serve_mode", "token"}, {"public_url", "  HTTPS://pub.test/n  "}, {"cdn_url", " https://c.test "}}),
       200, "token"},
      {"/v1/platform/storage/nodes/" + s3id + "/serve-mode", J({{"serve_mode", "presigned"}}), 200, "presigned"},
  };
  for (auto& c : cases) {
    auto r = op_.call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(c.status == 200 ? str(r.json, "serve_mode") : r.err(), c.answer) << c.body;
  }
  auto v = nodeNamed(op_, label);
  // The blanks around the URLs are gone, but the scheme keeps the case it was sent in.
  EXPECT_EQ(str(v, "public_url"), "HTTPS://pub.test/n");
  EXPECT_EQ(str(v, "cdn_url"), "https://c.test");
  // Proxy without URLs clears both.
  ASSERT_EQ(op_.call("PUT", mode, J({{"serve_mode", "proxy"}})).status, 200);
  v = nodeNamed(op_, label);
  EXPECT_EQ(str(v, "public_url"), "");
  EXPECT_EQ(str(v, "cdn_url"), "");

  // Role and write acceptance; unknown ids give the short answers.
  EXPECT_EQ(op_.call("PUT", "/v1/platform/storage/nodes/" + id + "/role", J({{"role", "archive"}})).err(),
            "role must be combo|stream|store");
  // Setting a role is stricter than enrolment: "archive" was just refused, where enrolling with it
  // gives combo. Blanks are still trimmed.
  auto role = op_.call("PUT", "/v1/platform/storage/nodes/" + id + "/role", J({{"role", " store "}}));
  EXPECT_EQ(str(role.json, "role"), "store");
  EXPECT_EQ(str(role.json, "label"), label);
  // The whole body is compared, final newline included, which pins the exact wire form.
  EXPECT_EQ(op_.call("PUT", "/v1/platform/storage/nodes/" + unknown + "/role", J({{"role", "stream"}})).body,
            "{\"error\":\"node not found\"}\n");
  auto off = op_.call("POST", "/v1/platform/storage/nodes/" + id + "/accept-writes", J({{"accept", false}}));
  EXPECT_EQ(off.status, 200);
  EXPECT_FALSE(off.json.get("accept_writes")->as_bool());
  EXPECT_EQ(op_.call("POST", "/v1/platform/storage/nodes/" + unknown + "/accept-writes", J({{"accept", true}})).body,
            "{\"error\":\"node not found\"}\n");
  EXPECT_EQ(op_.call("POST", "/v1/platform/storage/nodes/" + id + "/accept-writes", "[").err(), "invalid body");

  // Strategy.
  EXPECT_EQ(op_.call("PUT", "/v1/platform/storage/strategy", J({{"strategy", "fastest"}})).err(),
            "strategy must be least_full, round_robin, or first_available");
  EXPECT_EQ(op_.call("PUT", "/v1/platform/storage/strategy", J({{"strategy", " round_robin "}})).body,
            "{\"strategy\":\"round_robin\"}\n");
  EXPECT_EQ(op_.call("GET", "/v1/platform/storage/strategy").body, "{\"strategy\":\"round_robin\"}\n");
  // Removes the stored choice behind the API's back. The running program must then answer the
  // default, least_full, at once, and later tests start from that default again.
  ASSERT_TRUE(db_->Admin("DELETE FROM platform_settings WHERE key = 'storage_placement_strategy'"));
  EXPECT_EQ(op_.call("GET", "/v1/platform/storage/strategy").body, "{\"strategy\":\"least_full\"}\n");

  // Pins.
  auto tenant = testproc::NewTenant(db_);
  ASSERT_TRUE(tenant);
  std::string pin = "/v1/platform/tenants/" + tenant->id.String() + "/storage-pin";
  EXPECT_EQ(op_.call("PUT", "/v1/platform/tenants/x/storage-pin", J({{"node_id", id}})).err(), "invalid tenant id");
  EXPECT_EQ(op_.call("PUT", pin, J({{"node_id", "nope"}})).err(), "invalid node_id");
  EXPECT_EQ(op_.call("PUT", pin, J({{"node_id", unknown}})).err(), "node not found");
  // Here the node exists but the tenant doesn't: both ids parse, and the failure comes only from
  // setting the pin.
  EXPECT_EQ(op_.call("PUT", "/v1/platform/tenants/" + unknown + "/storage-pin", J({{"node_id", id}})).err(),
            "set pin failed");
  auto pinned = [&] {
    return count(db_, "SELECT count(*) FROM tenant_storage_pin WHERE tenant_id = '" + tenant->id.String() + "'");
  };
  // A null, an absent and a blank node_id all mean unpin. Each round pins the tenant again first,
  // so that there is something to clear.
  for (auto clear : {std::string("{\"node_id\":null}"), std::string("{}"), J({{"node_id", "   "}})}) {
    EXPECT_EQ(op_.call("PUT", pin, J({{"node_id", " " + id + " "}})).status, 204);
    EXPECT_EQ(pinned(), 1);
    EXPECT_EQ(op_.call("PUT", pin, clear).status, 204) << clear;
    EXPECT_EQ(pinned(), 0) << clear;
  }

  // Deletion is refused while a pin or an asset refers to the node.
  EXPECT_EQ(op_.call("PUT", pin, J({{"node_id", id}})).status, 204);
  // The pin just set is what blocks this. No asset is on the node, so clearing the pin is enough
  // for the next delete to pass.
  auto del = op_.call("DELETE", "/v1/platform/storage/nodes/" + id);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.err(), "node is still referenced (assets on it or a tenant pin); drain assets and unpin first");
  EXPECT_EQ(op_.call("PUT", pin, "{}").status, 204);
  EXPECT_EQ(op_.call("DELETE", "/v1/platform/storage/nodes/" + id).status, 204);
  EXPECT_EQ(op_.call("DELETE", "/v1/platform/storage/nodes/" + id).status, 404);  // gone already
  EXPECT_TRUE(nodeNamed(op_, label).is_null());
  // Two serve modes (token, then proxy), one role, one write switch and one delete make 5. Refused
  // requests add nothing, and the presigned change has the S3 node as its target.
  EXPECT_EQ(count(db_, "SELECT count(*) FROM platform_audit_events WHERE target = '" + id +
                           "' AND action IN "
                           "('platform.storage.serve_mode', 'platform.storage.role', 'platform.storage.accept_writes', "
                           "'platform.storage.node_delete')"),
            5);  // the second delete matched nothing and is not audited
}

}  // namespace

}  // namespace e2e_storagenodes_management_test
