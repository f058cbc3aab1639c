// A shared file end to end through the real programs: uploaded through
// vostrel-api, shared with a password (the plan gives downloads an expiry),
// its landing page opened in Chromium and unlocked, the file downloaded
// through a direct-mode vostrel-edge with the very bytes uploaded, the same
// download through a broker-mode edge, a challenge file whose page solves
// the proof-of-work itself (with and without crypto.subtle), and finally the
// file expired and reaped.
// Rows no route writes (the tenant, a plan, counters, the challenge setting, an
// expiry in the past) are written as the administrative role.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "auth/auth.h"
#include "e2e/playback/kit.h"
#include "httpc/httpc.h"
#include "store/queries.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_files_files_e2e_test {

using namespace vostrel;
namespace fs = std::filesystem;

namespace {

using e2e_playback_kit::Answer;
using e2e_playback_kit::call;
using e2e_playback_kit::readFile;
using e2e_playback_kit::str;
using e2e_playback_kit::waitFor;

std::map<std::string, wire::Json> inBrowser(const std::string& dir, const std::string& tag, const wire::Json& cases) {
  std::string cfg = dir + "/" + tag + ".json";
  std::ofstream(cfg) << wire::Json::Object({{"cases", cases}, {"dir", dir}}).Dump();
  const char* src = std::getenv("VOSTREL_SOURCE_DIR");
  std::string source = src ? src : ".";
  auto p = testproc::Process::Start({"/usr/bin/node", source + "/tests/e2e/files/landing.mjs", cfg},
                                    {{"VOSTREL_SOURCE_DIR", source}}, dir + "/" + tag + "-browser.log");
  p.Wait();
  std::string log = p.Log();
  std::map<std::string, wire::Json> out;
  auto at = log.find("RESULT ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "browser driver: " << log;
    return out;
  }
  auto j = wire::Parse(log.substr(at + 7, log.find('\n', at) - at - 7));
  if (!j || !j->get("results")) {
    ADD_FAILURE() << "browser driver: " << log;
    return out;
  }
  for (const auto& r : j->get("results")->items()) out[str(r, "name")] = r;
  return out;
}

// A multipart body with one file part.
std::string multipart(const std::string& boundary, const std::string& filename, const std::string& type,
                      const std::string& bytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

std::string query(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string rest = "&" + url.substr(q + 1);
  auto at = rest.find("&" + name + "=");
  if (at == std::string::npos) return "";
  auto start = at + name.size() + 2;
  return rest.substr(start, rest.find('&', start) - start);
}

}  // namespace

TEST(FilesE2E, SharedFileThroughLandingPageEdgesAndReaper) {
  VOSTREL_TEST_DB(db);
  ASSERT_GE(sodium_init(), 0);
  using testproc::Program;
  testproc::Platform p(
      db,
      {.programs = {Program::kApi, Program::kEdge},
       .program_env = {{Program::kApi, {{"VOSTREL_STORE_EDGE_ENABLED", "true"}, {"VOSTREL_STORE_REAP_INTERVAL", "1"}}},
                       {Program::kEdge, {{"VOSTREL_EDGE_CORS_ORIGIN", "*"}}}},
       .name = "files-e2e"});
  ASSERT_TRUE(p.up()) << p.error();
  const std::string dir = p.dir(), api = p.api_url(), edge = p.edge_url();
  auto& apip = p.proc(Program::kApi);
  auto& edgep = p.proc(Program::kEdge);

  // A file-store tenant on a plan whose downloads keep files for a day.
  Uuid tid = Uuid::New();
  ASSERT_TRUE(db->Admin("INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" + tid.String() +
                        "', 'Files', 'files-" + tid.String().substr(0, 8) + "', '{\"store\":true}')"));
  ASSERT_TRUE(
      db->Admin("INSERT INTO plan_catalog (name, label, store_expiry_days, grab_allowed) VALUES "
                "('files-e2e', 'Files', 1, true) ON CONFLICT (name) DO NOTHING"));
  auto st = db->Store();
  auto ctx = Context::Background();
  ASSERT_TRUE(st.queries.UpsertTenantPlan(ctx, {tid, "files-e2e", 0, 0, 0}));
  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  std::string member = jwt.Issue(db->AddMember(tid, "member").value(), tid, "member").value();

  // Upload: 300 kB of random bytes under a name that is markup.
  std::string bytes(300 * 1000, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  const std::string name = "Q3 <img src=x onerror=alert(1)> & 'notes'.bin";
  auto up = call("POST", api + "/v1/store/files", member, multipart("xYzBoUnDaRy", name, "application/x-demo", bytes),
                 {{"Content-Type", "multipart/form-data; boundary=xYzBoUnDaRy"}});
  ASSERT_EQ(up.status, 200) << up.body << apip.Log();
  std::string file = str(up.json(), "asset_id");
  EXPECT_EQ(str(up.json(), "name"), name);
  ASSERT_EQ(readFile(dir + "/storage/t/" + tid.String() + "/assets/" + file + "/file"), bytes);

  auto share = call("PUT", api + "/v1/store/files/" + file + "/share", member,
                    R"({"hotlink_enabled":false,"grab_enabled":true,"password":"open sesame"})");
  ASSERT_EQ(share.status, 200) << share.body;
  EXPECT_EQ(call("GET", api + "/v1/store/files/" + file + "/share", member).body,
            "{\"hotlink_enabled\":false,\"grab_enabled\":true,\"has_password\":true}\n");

  // The landing page in Chromium: locked, then unlocked with the password;
  // its download link goes to the edge with a password and a landing token.
  auto res =
      inBrowser(dir, "landing",
                wire::Json::Array(
                    {wire::Json::Object({{"name", "locked page"}, {"url", api + "/f/" + file}, {"screenshot", true}}),
                     wire::Json::Object({{"name", "unlocked page"},
                                         {"url", api + "/f/" + file},
                                         {"password", "open sesame"},
                                         {"reload", true},
                                         {"screenshot", true},
                                         {"download", true}})}));
  auto& locked = res["locked page"];
  EXPECT_EQ(locked.get("status") ? locked.get("status")->as_int().value_or(0) : 0, 200) << locked.Dump();
  EXPECT_EQ(str(locked, "title"), name) << locked.Dump();
  EXPECT_EQ(str(locked, "href"), "") << "no download before the unlock: " << locked.Dump();
  // Previews come from the edge's origin: the policy names it.
  EXPECT_NE(str(locked, "csp").find("img-src 'self' data: " + edge + ";"), std::string::npos) << locked.Dump();
  auto& unlocked = res["unlocked page"];
  // The unlock answers with a redirect: a reload asks for the page again, it
  // does not post the password again, and the page stays unlocked.
  EXPECT_EQ(unlocked.get("unlock_status") ? unlocked.get("unlock_status")->as_int().value_or(0) : 0, 200)
      << unlocked.Dump();
  EXPECT_EQ(str(unlocked, "reload_method"), "GET") << unlocked.Dump();
  EXPECT_EQ(unlocked.get("reload_status") ? unlocked.get("reload_status")->as_int().value_or(0) : 0, 200)
      << unlocked.Dump();
  std::string href = str(unlocked, "href");
  ASSERT_EQ(href.rfind(edge + "/store/dl/" + file + "?pt=", 0), 0u) << unlocked.Dump();
  EXPECT_NE(query(href, "dt"), "") << href;
  // Chromium replaces the angle brackets itself when it saves the file.
  EXPECT_EQ(str(unlocked, "suggested"), "Q3 _img src=x onerror=alert(1)_ & 'notes'.bin") << unlocked.Dump();
  ASSERT_FALSE(str(unlocked, "saved").empty()) << unlocked.Dump() << edgep.Log();
  EXPECT_EQ(readFile(str(unlocked, "saved")), bytes) << "the edge sent other bytes";
  EXPECT_TRUE(!unlocked.get("errors") || unlocked.get("errors")->items().empty()) << unlocked.Dump();

  // The download counted once (by the edge's counting thread, just after the
  // answer) and set the plan's expiry a day ahead.
  std::optional<store::StoreFile> row;
  EXPECT_TRUE(waitFor(
      [&] {
        auto f = st.queries.GetStoreFile(ctx, Uuid::Parse(file).value());
        if (f) row = *f;
        return f && f->download_count >= 1;
      },
      std::chrono::seconds(10)))
      << edgep.Log();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->download_count, 1);
  ASSERT_TRUE(row->expires_at);
  EXPECT_GT(*row->expires_at, Now() + std::chrono::hours(23));
  EXPECT_EQ(row->view_count, 1) << "one address, one view";

  // Without the tokens the edge refuses; the direct edge answers as the decision does.
  EXPECT_EQ(call("GET", edge + "/store/dl/" + file, "").status, 403);
  EXPECT_EQ(call("GET", edge + "/store/dl/" + file + "?dt=" + query(href, "dt"), "").status, 401);

  // Broker mode: an edge with only its token and the playback public key.
  auto op = jwt.IssuePlatform(*db->AddOperator());
  ASSERT_TRUE(op);
  auto reg = call("POST", api + "/v1/platform/edges", *op, R"({"label":"files-edge"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto broker_edge = p.StartBrokerEdge(str(reg.json(), "token"), "broker-edge.log");
  ASSERT_TRUE(broker_edge.up) << broker_edge.proc.Log();
  auto& bedgep = broker_edge.proc;
  const std::string bedge = broker_edge.url();
  std::string at_broker = bedge + href.substr(edge.size());
  auto whole = call("GET", at_broker, "");
  ASSERT_EQ(whole.status, 200) << whole.body << bedgep.Log() << apip.Log();
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  auto part = call("GET", at_broker, "", "", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(100, 100));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 100-199/300000");
  EXPECT_EQ(call("GET", bedge + "/store/dl/" + file, "").status, 403) << "the broker's refusal";
  // The broker edge reports at shutdown: the whole download counts, the range does not.
  EXPECT_EQ(bedgep.Stop(), 0) << bedgep.Log();
  EXPECT_TRUE(waitFor(
      [&] {
        auto f = st.queries.GetStoreFile(ctx, Uuid::Parse(file).value());
        return f && f->download_count == 2;
      },
      std::chrono::seconds(10)))
      << apip.Log();

  // A file whose downloads far outnumber its views: the page solves the
  // challenge itself before it offers the download, with crypto.subtle and
  // with its own SHA-256.
  auto up2 = call("POST", api + "/v1/store/files?filename=notes.txt", member, "plain notes\n",
                  {{"Content-Type", "text/plain"}});
  ASSERT_EQ(up2.status, 200) << up2.body;
  std::string busy = str(up2.json(), "asset_id");
  ASSERT_TRUE(db->Admin("UPDATE store_files SET view_count = 1, download_count = 40 WHERE asset_id = '" + busy + "'"));
  ASSERT_TRUE(
      db->Admin("INSERT INTO platform_settings (key, value) VALUES ('store.pow_difficulty', '10') "
                "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"));
  auto ch = inBrowser(dir, "challenge",
                      wire::Json::Array({wire::Json::Object({{"name", "challenge page"},
                                                             {"url", api + "/f/" + busy},
                                                             {"challenge", true},
                                                             {"screenshot", true},
                                                             {"download", true}}),
                                         wire::Json::Object({{"name", "challenge without subtle"},
                                                             {"url", api + "/f/" + busy},
                                                             {"challenge", true},
                                                             {"no_subtle", true},
                                                             {"download", true}})}));
  for (const char* c : {"challenge page", "challenge without subtle"}) {
    auto& r = ch[c];
    EXPECT_EQ(str(r, "label"), "Download") << c << ": " << r.Dump();
    EXPECT_NE(query(str(r, "href"), "ct"), "") << c << ": " << r.Dump();
    EXPECT_EQ(readFile(str(r, "saved")), "plain notes\n") << c << ": " << r.Dump() << edgep.Log();
    EXPECT_TRUE(r.get("js_sha_ok") && r.get("js_sha_ok")->as_bool()) << r.Dump();
  }
  // The same link without its challenge token is refused.
  std::string ch_href = str(ch["challenge page"], "href");
  EXPECT_EQ(call("GET", edge + "/store/dl/" + busy + "?dt=" + query(ch_href, "dt"), "").status, 403);

  // Expiry: the file's time passes; its page says so, and the reaper removes
  // the objects and rows and leaves a platform audit row.
  ASSERT_TRUE(
      db->Admin("UPDATE store_files SET expires_at = now() - interval '1 minute' WHERE asset_id = '" + file + "'"));
  EXPECT_EQ(call("GET", api + "/f/" + file, "").status == 410 || call("GET", api + "/f/" + file, "").status == 404,
            true);
  auto gone = [&] {
    return !fs::exists(dir + "/storage/t/" + tid.String() + "/assets/" + file + "/file") &&
           !st.queries.GetStoreFile(ctx, Uuid::Parse(file).value());
  };
  EXPECT_TRUE(waitFor(gone, std::chrono::seconds(20))) << apip.Log();
  EXPECT_EQ(call("GET", api + "/f/" + file, "").status, 404);
  EXPECT_TRUE(st.queries.GetStoreFile(ctx, Uuid::Parse(busy).value())) << "the other file stays";

  // The password never reached a log line.
  EXPECT_EQ(readFile(dir + "/api.log").find("open sesame"), std::string::npos);
  EXPECT_EQ(edgep.Stop(), 0);
}

}  // namespace e2e_files_files_e2e_test
