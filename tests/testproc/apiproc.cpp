/*
 * Starts the programs under test as child processes and talks to them over HTTP as a client would.
 * ApiProc::call and OperatorSession::call both end in doCall, which turns the outcome, a transport
 * failure included, into a Reply for the test to inspect. An OperatorSession keeps a pointer to
 * the ApiProc it signed in through, so that object must outlive it and stay in place. The other
 * helpers prepare state by way of the database, the API or the command-line program, and
 * StoreNodeProc puts an enrolment's certificates on disk before it starts a node with them.
 */
#include "testproc/apiproc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "auth/auth.h"
#include "base/uuid.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "wire/base64.h"

namespace vostrel::testproc {

namespace {

// Shared by both ApiProc constructors; the number taken from it picks the client address and, for
// a process started here, the log file name.
std::atomic<int> instances{0};

// Every ApiProc's calls come from an address of its own.
std::string clientAddress(int n) {
  return "198.51." + std::to_string((getpid() % 200) + 1) + "." + std::to_string(n % 250 + 1);
}

// A request that gets no answer yields status -1 with the error text as the body, so callers
// compare status without a separate error path.
Reply doCall(const std::string& base, const std::string& client, const std::string& method, const std::string& path,
             const std::string& body, const HeaderList& headers) {
  httpc::Client c;
  httpc::Request r;
  r.method = method;
  r.url = base + path;
  r.body = body;
  if (!body.empty()) r.headers.Set("Content-Type", "application/json");
  r.headers.Set("X-Forwarded-For", client);
  // The caller's headers go in after the defaults, which lets TusUpload name its own Content-Type
  // for a body that is not JSON.
  for (auto& [k, v] : headers) r.headers.Set(k, v);
  Reply out;
  auto resp = c.Do(Context::Background(), r);
  if (!resp) {
    out.status = -1;
    out.body = resp.error().message();
    return out;
  }
  out.status = resp->status;
  out.body = resp->body;
  out.headers = resp->headers;
  // A body that does not parse is no error here: json keeps its default value and the raw text
  // stays in body.
  if (auto j = wire::Parse(resp->body)) out.json = *j;
  return out;
}
}  // namespace

// A missing key and a value that is not a string both give "", so a test that must tell them apart
// has to look at json itself.
std::string Reply::str(std::string_view key) const {
  const wire::Json* e = json.get(key);
  return e && e->is_string() ? e->as_string() : std::string();
}

std::optional<std::string> Reply::cookie(const std::string& name) const {
  // The "=" in the prefix keeps a name from matching a longer one. For "vl_csrf=abc; Path=/" the
  // name has 7 characters and ';' is at 11, so the value is the 11 - 7 - 1 = 3 characters from
  // index 8, "abc". Without a ';' the count stays huge and substr stops at the end of the line.
  for (auto& v : headers.Values("Set-Cookie"))
    if (v.rfind(name + "=", 0) == 0) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
  return std::nullopt;
}

std::string Reply::cookieLine(const std::string& name) const {
  for (auto& v : headers.Values("Set-Cookie"))
    if (v.rfind(name + "=", 0) == 0) return v;
  return "";
}

ApiProc::ApiProc(const testsupport::TestDB* db, std::string dir, std::map<std::string, std::string> extra)
    : dir_(std::move(dir)) {
  // The API of a platform (testproc::Platform) whose other programs do not run.
  Layout l = NewLayout(dir_);
  // A caller that needs the address beforehand (for base URLs) names it.
  if (auto a = extra.find("VOSTREL_HTTP_ADDR"); a != extra.end())
    l.api_port = std::stoi(a->second.substr(a->second.rfind(':') + 1));
  // The port is settled in the layout before DevSettings runs, because the base URLs made there
  // are built from api_port and have to agree with the listening address.
  port_ = l.api_port;
  int n = ++instances;
  client_ = clientAddress(n);
  auto env = DevSettings(db, Program::kApi, l);
  for (auto& [k, v] : extra) env[k] = v;
  proc_ =
      Process::Start({BinPath("vostrel-api")}, env, dir_ + "/api-" + std::to_string(n) + ".log", Inherit::kNoVostrel);
  up_ = proc_.WaitPort(port_);
}

// The caller has already waited for the process and passes the result as up; nothing is probed
// here.
ApiProc::ApiProc(Process proc, int port, std::string dir, bool up)
    : dir_(std::move(dir)), port_(port), client_(clientAddress(++instances)), proc_(std::move(proc)), up_(up) {}

Reply ApiProc::call(const std::string& method, const std::string& path, const std::string& body,
                    const HeaderList& headers) const {
  return doCall(base(), client_, method, path, body, headers);
}

bool CreateOperator(const testsupport::TestDB* db, const std::string& email, const std::string& password,
                    std::string* out) {
  std::string cmd = BinPath("vostrel-cli") + " platform-admin create --email '" + email + "' --password '" + password +
                    "' --name 'Test Operator' --db-url '" + db->AdminURL() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // The loop above reads until end of file, so the command cannot block on a full pipe. pclose
  // then waits for it and returns its wait status, which is 0 only for a normal exit with code 0.
  int rc = ::pclose(p);
  if (out) *out = text;
  return rc == 0;
}

OperatorSession OperatorSession::SignIn(const ApiProc& api, const std::string& email, const std::string& password,
                                        const std::string& code) {
  OperatorSession s;
  s.api_ = &api;
  auto body = wire::Json::Object({{"email", email}, {"password", password}, {"code", code}});
  s.login = api.call("POST", "/v1/platform/auth/login", body.Dump());
  // A refused login leaves both tokens empty and ok() false, while s.login still holds the answer
  // for the test to check.
  if (s.login.status == 200) {
    s.token_ = s.login.cookie("vl_platform").value_or("");
    s.csrf_ = s.login.cookie("vl_csrf").value_or("");
  }
  return s;
}

Reply OperatorSession::call(const std::string& method, const std::string& path, const std::string& body,
                            const HeaderList& headers) const {
  // The CSRF token is sent twice, as a cookie and as a header; the caller's own headers are
  // appended behind these and so are set later in doCall.
  HeaderList h = {{"Cookie", "vl_platform=" + token_ + "; vl_csrf=" + csrf_}, {"X-CSRF-Token", csrf_}};
  for (auto& kv : headers) h.push_back(kv);
  return doCall(api_->base(), api_->client(), method, path, body, h);
}

std::string UniqueEmail(const std::string& prefix) {
  return prefix + "-" + Uuid::New().String().substr(0, 8) + "@ops.vostrel.test";
}

std::optional<TestTenant> NewTenant(const testsupport::TestDB* db, const std::string& capabilities) {
  TestTenant t;
  t.id = Uuid::New();
  // The id doubles as the slug, which keeps slugs distinct between tenants. A failure in a later
  // step returns nothing but leaves this row in place.
  auto st = db->Admin("INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" + t.id.String() + "', 'T', '" +
                      t.id.String() + "', '" + capabilities + "')");
  if (!st) return std::nullopt;
  auth::JWTIssuer jwt(kJWTSecret, std::chrono::minutes(30));
  auto member = db->AddMember(t.id, "member");
  if (!member) return std::nullopt;
  auto tok = jwt.Issue(*member, t.id, "member");
  if (!tok) return std::nullopt;
  t.member = *tok;
  return t;
}

// The pairs {"type","mp4"} and {"title","abc"} become "type bXA0,title YWJj": a space between key
// and value, a comma between pairs. Keys are written as they are.
std::string TusMetadata(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (auto& [k, v] : kv) {
    if (!out.empty()) out += ",";
    out += k + " " + wire::EncodeStd(v);
  }
  return out;
}

int TusUpload(const ApiProc& api, const std::string& token, const std::string& data, const std::string& metadata) {
  auto made = api.call("POST", "/v1/uploads/", "",
                       {{"Authorization", "Bearer " + token},
                        {"Tus-Resumable", "1.0.0"},
                        {"Upload-Length", std::to_string(data.size())},
                        {"Upload-Metadata", metadata}});
  if (made.status != 201) return made.status;
  std::string loc = made.headers.Get("Location");
  if (loc.rfind("http", 0) == 0) loc = loc.substr(loc.find('/', loc.find("//") + 2));
  auto p = api.call("PATCH", loc, data,
                    {{"Authorization", "Bearer " + token},
                     {"Tus-Resumable", "1.0.0"},
                     {"Upload-Offset", "0"},
                     {"Content-Type", "application/offset+octet-stream"}});
  // A PATCH that took the data answers 204; it is reported as 201 so that callers test one value
  // for the whole upload.
  return p.status == 204 ? 201 : p.status;
}

std::string NodeLoopbackHost() {
  // Mixing in the process id gives test processes started within the same second different seeds;
  // being static, the generator moves on with each call instead of repeating itself.
  static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  std::uniform_int_distribution<int> d(2, 250);
  return "127." + std::to_string(d(rng)) + "." + std::to_string(d(rng)) + "." + std::to_string(d(rng));
}

bool WaitAddress(const std::string& host, int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt needs a new socket, since the state of one whose connect failed is unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}
std::string member(const wire::Json& j, std::string_view k) {
  const wire::Json* v = j.get(k);
  return v && v->is_string() ? v->as_string() : std::string();
}
}  // namespace

StoreNodeProc::StoreNodeProc(const wire::Json& enrolment, const std::string& host, std::string dir,
                             bool public_listener)
    : host_(host), dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  root_ = dir_ + "/data";
  // If a file cannot be written the constructor returns before starting anything, and up() stays
  // false.
  if (!writeFile(dir_ + "/node.pem", member(enrolment, "node_cert")) ||
      !writeFile(dir_ + "/node.key", member(enrolment, "node_key")) ||
      !writeFile(dir_ + "/ca.pem", member(enrolment, "ca_cert")))
    return;
  std::map<std::string, std::string> env = {
      {"VOSTREL_STORE_ADDR", host + ":9443"},     {"VOSTREL_STORE_ROOT", root_},
      {"VOSTREL_STORE_CERT", dir_ + "/node.pem"}, {"VOSTREL_STORE_KEY", dir_ + "/node.key"},
      {"VOSTREL_STORE_CA", dir_ + "/ca.pem"},     {"VOSTREL_LOG_FORMAT", "text"},
  };
  if (public_listener) {
    public_port_ = FreePort();
    if (!writeFile(dir_ + "/read.pub", member(enrolment, "read_token_pub"))) return;
    env["VOSTREL_STORE_PUBLIC_ADDR"] = host + ":" + std::to_string(public_port_);
    env["VOSTREL_STORE_READ_PUB"] = dir_ + "/read.pub";
  }
  proc_ = Process::Start({BinPath("vostrel-store")}, env, dir_ + "/store.log");
  // A public_port_ of 0 means no public listener, so only 9443 is waited for. With one, the two
  // waits run in turn, each with its own full timeout.
  up_ = WaitAddress(host, 9443) && (!public_port_ || WaitAddress(host, public_port_));
}

}  // namespace vostrel::testproc
