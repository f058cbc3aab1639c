/*
 * Prepares accounts directly in the store and then exercises them over HTTP against one shared
 * server process. api() builds that server once, and the other helpers use its result without a
 * null check, so a test has to go through ACCOUNTS_API first. newTenant stores the tenant and its
 * capabilities, then has addUser create the owner and mint a token. Sign-in and refresh requests
 * pass through call(). login() also remembers device cookies for the whole process, so a sign-in
 * depends on earlier ones for the same email.
 */
#include "support/accounts_api.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "store/queries.h"
#include "store/store.h"
#include "support/check.h"

namespace accounts_test {

namespace {

using testsupport::must;

std::string shortID() { return Uuid::New().String().substr(0, 8); }

}  // namespace

Api* api() {
  static std::once_flag once;
  static std::unique_ptr<Api> the;
  // Returning early still counts as done: the pointer stays null, later calls don't try again, and
  // their tests skip. Only a failure other than kSkip is reported as an error.
  std::call_once(once, [] {
    auto db = testsupport::Shared();
    if (!db) {
      if (!db.error().is(testsupport::kSkip)) ADD_FAILURE() << db.error().message();
      return;
    }
    auto a = std::make_unique<Api>();
    a->db = *db;
    a->st = a->db->Store();
    // The process id keeps test processes running side by side out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("vostrel-accounts-e2e-" + std::to_string(getpid()));
    a->proc = std::make_unique<testproc::ApiProc>(a->db, dir.string());
    if (!a->proc->up()) {
      ADD_FAILURE() << "vostrel-api did not start: " << a->proc->log();
      return;
    }
    a->base = a->proc->base();
    a->jwt = std::make_unique<auth::JWTIssuer>(kJWTSecret, std::chrono::minutes(15));
    // Published last, so callers see either a complete fixture or null.
    the = std::move(a);
  });
  return the.get();
}

std::string Resp::str(std::string_view key) const {
  const auto* v = json.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

Resp call(const Call& c) {
  httpc::Client client;
  httpc::Request r;
  r.method = c.method;
  r.url = api()->base + c.path;
  r.body = c.body;
  if (!c.token.empty()) r.headers.Set("Authorization", "Bearer " + c.token);
  if (!c.body.empty()) r.headers.Set("Content-Type", "application/json");
  for (const auto& [k, v] : c.headers) r.headers.Set(k, v);
  auto resp = client.Do(Context::Background(), r);
  Resp out;
  // Only a failed exchange fails the test here, leaving status 0. HTTP error statuses are returned
  // for the caller to check.
  if (!resp) {
    ADD_FAILURE() << c.method << " " << c.path << ": " << resp.error().message();
    return out;
  }
  out.status = resp->status;
  out.body = resp->body;
  out.headers = resp->headers;
  if (!out.body.empty()) {
    auto j = wire::Parse(out.body);
    // A body that isn't JSON is no error: json keeps its default and the text stays in body.
    if (j) out.json = *j;
  }
  return out;
}

Tenant newTenant(const std::string& caps) {
  Api* a = api();
  auto ctx = Context::Background();
  Tenant t;
  t.slug = "acct-" + shortID();
  auto row = must(a->st.queries.CreateTenant(ctx, {"Tenant " + t.slug, t.slug}), "create tenant");
  t.id = row.id;
  must(a->st.queries.SetTenantCapabilities(ctx, {t.id, store::RawJSON{caps}}), "set capabilities");
  t.owner = addUser(t, "owner");
  return t;
}

User addUser(const Tenant& t, const std::string& role, const std::string& password) {
  Api* a = api();
  auto ctx = Context::Background();
  User u;
  u.email = role + "-" + shortID() + "@example.test";
  u.password = password;
  u.role = role;
  auto hash = must(auth::HashPassword(password), "hash");
  must(a->st.WithTenantTx(ctx, t.id,
                          [&](store::Queries& q) -> Status {
                            VOSTREL_ASSIGN(auto row, q.CreateUser(ctx, {t.id, u.email, hash, "User", role, true}));
                            u.id = row.id;
                            return Ok();
                          }),
       "create user");
  // The token carries the user's id, which is known only once the insert above has run.
  u.token = tokenFor(t, u);
  return u;
}

std::string tokenFor(const Tenant& t, const User& u) {
  return must(api()->jwt->Issue(u.id, t.id, u.role), "issue token");
}

Resp login(const std::string& email, const std::string& password, const std::string& code) {
  static std::atomic<int> n{0};
  // The device cookie of each account's last sign-in goes back, as a browser
  // sends it: its attempts count on that device's own budget.
  static std::mutex mu;
  static std::map<std::string, std::string> devices;
  int i = ++n;
  std::string ip = "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  auto body = wire::Json::Map({{"email", email}, {"password", password}});
  if (!code.empty()) body.set("code", code);
  std::vector<std::pair<std::string, std::string>> headers = {{"X-Forwarded-For", ip}};
  {
    // Held only for the lookup, not during the request, so sign-ins on several threads don't wait
    // for each other.
    std::lock_guard lk(mu);
    if (auto it = devices.find(email); it != devices.end()) headers.emplace_back("Cookie", "vl_device=" + it->second);
  }
  auto r = call({"POST", "/v1/auth/login", "", wire::Marshal(body), headers});
  for (const auto& v : r.headers.Values("Set-Cookie"))
    if (v.rfind("vl_device=", 0) == 0) {
      std::lock_guard lk(mu);
      // The prefix is 10 characters long. For "vl_device=abc; Path=/" the semicolon is at 13, so 3
      // characters are taken: abc. Without a semicolon the length is huge and substr stops at the
      // end of the text.
      devices[email] = v.substr(10, v.find(';') - 10);
    }
  return r;
}

Resp refresh(const std::string& refresh_token) {
  return call({"POST", "/v1/auth/refresh", "", wire::Marshal(wire::Json::Map({{"refresh_token", refresh_token}})), {}});
}

std::string totpNow(const std::string& secret, int step_offset) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The counter is the number of whole 30-second steps since the epoch: second 1000000 is step
  // 33333, and an offset of 1 gives the code of step 33334. A code made late in its step may reach
  // the server in the next one.
  return auth::TOTPCode(secret, now.count() / 30 + step_offset);
}

std::vector<std::string> keys(const wire::Json& obj) {
  std::vector<std::string> out;
  for (const auto& m : obj.members()) out.push_back(m.key);
  return out;
}

}  // namespace accounts_test
