// The API program under attack shapes found by a review of a running
// platform: each request is the one that showed the fault.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "filestore/gate.h"
#include "redis/redis.h"
#include "support/timing.h"
#include "testproc/apiproc.h"

using namespace vostrel;
using testproc::ApiProc;

namespace {

std::string Dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("vostrel-hardening-" + name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

std::string Nest(std::string_view open, int n, std::string_view inner = "", std::string_view close = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Deeply nested JSON once overflowed a handler's 256 KiB stack and killed the
// program: it is refused with 400, and the program keeps answering.
TEST(Hardening, DeeplyNestedBodiesAreRefusedAndTheProgramLives) {
  VOSTREL_TEST_DB(db);
  auto dir = Dir("deep");
  ApiProc api(db, dir);
  ASSERT_TRUE(api.up()) << api.log();
  auto tenant = testproc::NewTenant(db);
  ASSERT_TRUE(tenant);
  testproc::HeaderList member = {{"Authorization", "Bearer " + tenant->member}};
  struct Case {
    std::string path, body;
    testproc::HeaderList headers;
    int want;  // beacons are answered 204 whatever they hold
  };
  std::vector<Case> cases = {
      {"/v1/auth/login", std::string(412, '['), {}, 400},
      {"/v1/auth/login", Nest("[", 30000, "", "]"), {}, 400},
      {"/v1/data/beacon", Nest("{\"a\":", 373, "1", "}"), member, 204},
      {"/v1/data/beacon", std::string(16000, '['), member, 204},
  };
  for (const auto& c : cases) {
    auto r = api.call("POST", c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.want) << c.path << " " << c.body.size() << ": " << r.body;
    ASSERT_TRUE(api.proc().Running()) << api.log();
  }
  EXPECT_EQ(api.call("GET", "/healthz").status, 200);
  // A well-formed sign-in still gets its ordinary answer.
  auto login = api.call("POST", "/v1/auth/login", R"({"email":"nobody@example.com","password":"x"})");
  EXPECT_EQ(login.status, 401) << login.body;
  std::filesystem::remove_all(dir);
}

// A tenant user with a known password, made as the administrative role.
std::string NewUser(const testsupport::TestDB* db, const Uuid& tenant, const std::string& password) {
  std::string email = "victim-" + Uuid::New().String().substr(0, 8) + "@example.com";
  EXPECT_TRUE(db->Admin("INSERT INTO users (tenant_id, email, password_hash, role, email_verified) VALUES ('" +
                        tenant.String() + "', '" + email + "', '" + *auth::HashPassword(password) +
                        "', 'owner', true)"));
  return email;
}

std::string LoginBody(const std::string& email, const std::string& password, const std::string& challenge = "",
                      int64_t counter = 0) {
  auto b = wire::Json::Object({{"email", email}, {"password", password}});
  if (!challenge.empty()) {
    b.add("challenge", challenge);
    b.add("counter", counter);
  }
  return b.Dump();
}

testproc::HeaderList From(const std::string& ip, const std::string& cookie = "") {
  testproc::HeaderList h = {{"X-Forwarded-For", ip}};
  if (!cookie.empty()) h.emplace_back("Cookie", cookie);
  return h;
}

// The challenge a refused sign-in hands out, solved as a browser would.
struct Solved {
  std::string nonce;
  int64_t counter = -1;
};
Solved Solve(const testproc::Reply& r) {
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.err(), "challenge_required") << r.body;
  const wire::Json* c = r.json.is_object() ? r.json.find("challenge") : nullptr;
  if (!c || !c->is_object() || !c->find("nonce") || !c->find("difficulty")) {
    ADD_FAILURE() << "no challenge in " << r.body;
    return {};
  }
  std::string nonce = c->find("nonce")->as_string();
  auto counter = filestore::SolveChallenge(nonce, static_cast<int>(c->find("difficulty")->as_int().value_or(99)),
                                           int64_t{1} << 28);
  EXPECT_TRUE(counter);
  return {nonce, counter.value_or(-1)};
}

// Eight wrong passwords a minute from anywhere once locked the account for
// every device without its cookie: the owner's new phone could not sign in.
// Past that budget every device the account never signed in from is asked
// for a solved challenge instead: the owner gets in with one, a guesser pays
// one per guess, and the account's own devices are not asked. Both sign-ins.
TEST(Hardening, StrangersGuessingCostThemAChallengeEachAndNeverLockTheOwnerOut) {
  VOSTREL_TEST_DB(db);
  auto dir = Dir("lockout");
  ApiProc api(db, dir);
  ASSERT_TRUE(api.up()) << api.log();
  auto tenant = testproc::NewTenant(db);
  ASSERT_TRUE(tenant);
  std::string op = testproc::UniqueEmail("lockout"), out;
  ASSERT_TRUE(testproc::CreateOperator(db, op, "right-password", &out)) << out;
  struct Kind {
    std::string path, cookie, email, cookie_path;
  } kinds[] = {
      {"/v1/auth/login", "vl_device", NewUser(db, tenant->id, "right-password"), "/v1/auth"},
      {"/v1/platform/auth/login", "vl_platform_device", op, "/v1/platform/auth"},
  };
  std::string tenant_device;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    // The owner signs in once from their own device.
    auto first = api.call("POST", k.path, LoginBody(k.email, "right-password"));
    ASSERT_EQ(first.status, 200) << first.body;
    auto device = first.cookie(k.cookie);
    ASSERT_TRUE(device && !device->empty());
    std::string line = first.cookieLine(k.cookie);
    EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
    EXPECT_NE(line.find("Path=" + k.cookie_path), std::string::npos) << line;
    EXPECT_EQ(line.find(k.email), std::string::npos) << line;  // the account is named by a hash
    std::string mine = k.cookie + "=" + *device;
    if (k.cookie == "vl_device") tenant_device = *device;

    // The attack: wrong passwords from many addresses. The budget of unknown
    // devices (the owner's first sign-in counted in it) is spent after seven;
    // from then on no password is checked without a solved challenge, the
    // right one included.
    for (int i = 1; i <= 20; ++i) {
      std::string pw = i == 20 ? "right-password" : "guess-" + std::to_string(i);
      auto r = api.call("POST", k.path, LoginBody(k.email, pw), From("198.51.100." + std::to_string(i)));
      if (i < 8) {
        EXPECT_EQ(r.status, 401) << i << " " << r.body;
        continue;
      }
      EXPECT_EQ(r.status, 429) << i << " " << r.body;
      EXPECT_EQ(r.err(), "challenge_required") << i;
    }
    // A guesser who solves the challenge gets a password checked, once.
    std::string stranger = "203.0.113.9";
    Solved paid = Solve(api.call("POST", k.path, LoginBody(k.email, "guess"), From(stranger)));
    auto guessed = api.call("POST", k.path, LoginBody(k.email, "guess", paid.nonce, paid.counter), From(stranger));
    EXPECT_EQ(guessed.status, 401) << guessed.body;
    EXPECT_EQ(guessed.err(), "invalid credentials");
    auto replay =
        api.call("POST", k.path, LoginBody(k.email, "right-password", paid.nonce, paid.counter), From(stranger));
    EXPECT_EQ(replay.status, 429) << replay.body;
    EXPECT_EQ(replay.err(), "challenge_required") << "a solved challenge was taken twice";
    // Solved for one address, it is nothing from another.
    Solved theirs = Solve(replay);
    auto moved = api.call("POST", k.path, LoginBody(k.email, "right-password", theirs.nonce, theirs.counter),
                          From("203.0.113.10"));
    EXPECT_EQ(moved.err(), "challenge_required") << moved.body;

    // The owner's new phone: no device cookie, an address of its own, the
    // right password and the challenge it is handed.
    std::string phone = "192.0.2.60";
    Solved owner = Solve(api.call("POST", k.path, LoginBody(k.email, "right-password"), From(phone)));
    auto in = api.call("POST", k.path, LoginBody(k.email, "right-password", owner.nonce, owner.counter), From(phone));
    EXPECT_EQ(in.status, 200) << in.body;
    auto phone_device = in.cookie(k.cookie);
    EXPECT_TRUE(phone_device && !phone_device->empty()) << "the new device is remembered";
    // Remembered, the phone is not asked again, and neither is the first device.
    if (phone_device) {
      auto again = api.call("POST", k.path, LoginBody(k.email, "right-password"),
                            From("192.0.2.61", k.cookie + "=" + *phone_device));
      EXPECT_EQ(again.status, 200) << again.body;
    }
    auto own = api.call("POST", k.path, LoginBody(k.email, "right-password"), From("192.0.2.77", mine));
    EXPECT_EQ(own.status, 200) << own.body;
    // A cookie that is not the account's counts as an unknown device: a
    // forged one, or one of the other sign-in.
    std::vector<std::string> foreign = {k.cookie + "=" + *device + "x", k.cookie + "=" + std::string(40, 'A')};
    if (k.cookie == "vl_platform_device") foreign.push_back(k.cookie + "=" + tenant_device);
    for (const auto& c : foreign)
      EXPECT_EQ(api.call("POST", k.path, LoginBody(k.email, "right-password"), From("192.0.2.78", c)).err(),
                "challenge_required")
          << c;
  }
  std::filesystem::remove_all(dir);
}

// While Redis was down, a locked account got in (429, then 200 during the
// outage): the program keeps counting from what Redis counted, so unknown
// devices are still asked for challenges. The outage is this program's alone:
// its Redis user is deleted, which closes its connections.
TEST(Hardening, ALockedAccountStaysLockedWhileRedisIsDown) {
  VOSTREL_TEST_DB(db);
  auto admin = redis::Connect(Context::Background(), db->RedisURL());
  ASSERT_TRUE(admin) << admin.error().message();
  std::string user = "api-outage-" + std::to_string(getpid()), pw = auth::RandAlnum(24);
  auto made = (*admin)->Do(Context::Background(), {"ACL", "SETUSER", user, "on", ">" + pw, "~*", "&*", "+@all"});
  ASSERT_TRUE(made && !made->IsError());
  std::string url = db->RedisURL();
  ASSERT_EQ(url.rfind("redis://", 0), 0u);
  ASSERT_EQ(url.find('@'), std::string::npos);
  url.insert(8, user + ":" + pw + "@");
  auto dir = Dir("redis-outage");
  ApiProc api(db, dir, {{"VOSTREL_REDIS_URL", url}});
  ASSERT_TRUE(api.up()) << api.log();
  auto tenant = testproc::NewTenant(db);
  ASSERT_TRUE(tenant);
  std::string email = NewUser(db, tenant->id, "right-password");
  auto first = api.call("POST", "/v1/auth/login", LoginBody(email, "right-password"));
  ASSERT_EQ(first.status, 200) << first.body;
  std::string mine = "vl_device=" + first.cookie("vl_device").value_or("");
  for (int i = 1; i < 8; ++i)  // with the first sign-in, eight attempts of unknown devices
    EXPECT_EQ(api.call("POST", "/v1/auth/login", LoginBody(email, "guess"), From("203.0.113.10")).status, 401) << i;
  EXPECT_EQ(api.call("POST", "/v1/auth/login", LoginBody(email, "right-password"), From("203.0.113.11")).status, 429);

  auto gone = (*admin)->Do(Context::Background(), {"ACL", "DELUSER", user});
  ASSERT_TRUE(gone && !gone->IsError());
  for (int i = 0; i < 3; ++i) {
    auto r = api.call("POST", "/v1/auth/login", LoginBody(email, "right-password"), From("203.0.113.12"));
    EXPECT_EQ(r.status, 429) << i << " " << r.body;
    EXPECT_EQ(r.err(), "challenge_required") << i;
  }
  // The owner's device is still let in: its own window starts here.
  auto own = api.call("POST", "/v1/auth/login", LoginBody(email, "right-password"), From("192.0.2.80", mine));
  EXPECT_EQ(own.status, 200) << own.body;
  ASSERT_TRUE(api.proc().Running()) << api.log();
  std::filesystem::remove_all(dir);
}

// With PostgreSQL out of reach a correct sign-in once answered 401 "invalid
// credentials", and reads answered 500. Both answer 503 with Retry-After,
// and the program answers as before once the database is back. The outage
// is this database's alone: the runtime role loses CONNECT on it, and its
// open sessions are ended.
TEST(Hardening, ADatabaseOutageIsAnswered503WithRetryAfter) {
  VOSTREL_TEST_DB(db);
  auto dir = Dir("pg-outage");
  ApiProc api(db, dir);
  ASSERT_TRUE(api.up()) << api.log();
  auto tenant = testproc::NewTenant(db);
  ASSERT_TRUE(tenant);
  std::string email = NewUser(db, tenant->id, "right-password");
  testproc::HeaderList member = {{"Authorization", "Bearer " + tenant->member}};
  ASSERT_EQ(api.call("GET", "/v1/assets", "", member).status, 200);
  ASSERT_EQ(api.call("POST", "/v1/auth/login", LoginBody(email, "right-password")).status, 200);

  // A session opened before the outage ends the others.
  auto killer = db->Pool()->Begin(Context::Background());
  ASSERT_TRUE(killer) << killer.error().message();
  const std::string quoted = "\"" + db->Name() + "\"";
  const std::string grant = "GRANT CONNECT ON DATABASE " + quoted + " TO PUBLIC, vostrel_app";
  ASSERT_TRUE(db->Admin("REVOKE CONNECT ON DATABASE " + quoted + " FROM PUBLIC, vostrel_app"));
  struct Restore {
    const testsupport::TestDB* db;
    std::string grant;
    ~Restore() { (void)db->Admin(grant); }
  } restore{db, grant};
  auto ended =
      killer->Query(Context::Background(),
                    "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND usename = current_user AND pid <> pg_backend_pid()");
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_TRUE(killer->Commit(Context::Background()));

  auto login = api.call("POST", "/v1/auth/login", LoginBody(email, "right-password"));
  EXPECT_EQ(login.status, 503) << login.body;
  EXPECT_EQ(login.err(), "credentials cannot be checked now");
  EXPECT_FALSE(login.headers.Get("Retry-After").empty());
  auto list = api.call("GET", "/v1/assets", "", member);
  EXPECT_EQ(list.status, 503) << list.body;
  // Refused by the member check, or by the listing itself.
  EXPECT_TRUE(list.err() == "database unavailable, try again later" ||
              list.err() == "credentials cannot be checked now")
      << list.body;
  EXPECT_EQ(list.headers.Get("Retry-After"), "5");
  ASSERT_TRUE(api.proc().Running()) << api.log();

  ASSERT_TRUE(db->Admin(grant));
  EXPECT_EQ(api.call("GET", "/v1/assets", "", member).status, 200);
  EXPECT_EQ(api.call("POST", "/v1/auth/login", LoginBody(email, "right-password")).status, 200);
  std::filesystem::remove_all(dir);
}

// An event stream held open on a socket of its own: the status of its answer
// once the header has come, and the connection kept until destruction.
class HeldStream {
 public:
  HeldStream(int port, const std::string& token, const std::string& path = "/v1/jobs/events") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                      "\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return;
    // The header block, read with a bound.
    auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(15));
    while (head_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      head_.append(buf, size_t(n));
    }
    if (head_.rfind("HTTP/1.1 ", 0) == 0) status_ = std::atoi(head_.c_str() + 9);
    // A refusal's JSON body follows its header.
    while (status_ != 200 && head_.find("}\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      head_.append(buf, size_t(n));
    }
  }
  ~HeldStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldStream(const HeldStream&) = delete;
  int status() const { return status_; }
  const std::string& head() const { return head_; }  // the header block, and a refusal's body

 private:
  int fd_ = -1;
  int status_ = 0;
  std::string head_;
};

// Event streams hold a handler thread each: they stop at the user's and the
// tenant's caps and short of the reserve, and health checks and sign-in still
// answer while every allowed stream is held.
TEST(Hardening, EventStreamsLeaveThreadsForShortRequests) {
  VOSTREL_TEST_DB(db);
  auto dir = Dir("streams");
  // 24 handler threads with 16 kept back: eight streams in all.
  ApiProc api(db, dir,
              {{"VOSTREL_HTTP_HANDLERS", "24"},
               {"VOSTREL_HTTP_HANDLER_RESERVE", "16"},
               {"VOSTREL_STREAMS_PER_USER", "2"},
               {"VOSTREL_STREAMS_PER_TENANT", "4"}});
  ASSERT_TRUE(api.up()) << api.log();
  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  // The API checks that a token's member exists, so each token gets a real one.
  auto tokenOf = [&](const Uuid& tenant) {
    auto member = db->AddMember(tenant, "member");
    EXPECT_TRUE(member) << member.error().message();
    return *jwt.Issue(member ? *member : Uuid::New(), tenant, "member");
  };
  auto t1 = testproc::NewTenant(db), t2 = testproc::NewTenant(db), t3 = testproc::NewTenant(db);
  ASSERT_TRUE(t1 && t2 && t3);

  std::vector<std::unique_ptr<HeldStream>> held;
  auto open = [&](const std::string& token) {
    held.push_back(std::make_unique<HeldStream>(api.port(), token));
    return held.back().get();
  };
  std::string a1 = tokenOf(t1->id), a2 = tokenOf(t1->id);
  EXPECT_EQ(open(a1)->status(), 200);
  EXPECT_EQ(open(a1)->status(), 200);
  auto* over_user = open(a1);
  EXPECT_EQ(over_user->status(), 429);
  EXPECT_NE(over_user->head().find("too many open event streams for this user"), std::string::npos)
      << over_user->head();
  EXPECT_EQ(open(a2)->status(), 200);
  EXPECT_EQ(open(a2)->status(), 200);
  auto* over_tenant = open(tokenOf(t1->id));
  EXPECT_EQ(over_tenant->status(), 429);
  EXPECT_NE(over_tenant->head().find("for this tenant"), std::string::npos) << over_tenant->head();
  for (int i = 0; i < 2; ++i) {
    std::string b = tokenOf(t2->id);
    EXPECT_EQ(open(b)->status(), 200);
    EXPECT_EQ(open(b)->status(), 200);
  }
  auto* over_server = open(tokenOf(t3->id));
  EXPECT_EQ(over_server->status(), 503) << over_server->head();

  // Eight streams hold eight threads: short requests are still answered.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api.call("GET", "/healthz").status, 200);
  auto login = api.call("POST", "/v1/auth/login", R"({"email":"nobody@example.com","password":"x"})");
  EXPECT_EQ(login.status, 401) << login.body;

  // A stream that ends gives its place back.
  held.erase(held.begin());
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.push_back(std::make_unique<HeldStream>(api.port(), tokenOf(t3->id)));
    status = held.back()->status();
    if (status != 200) held.pop_back();
  }
  EXPECT_EQ(status, 200);
  held.clear();
  std::filesystem::remove_all(dir);
}

}  // namespace
