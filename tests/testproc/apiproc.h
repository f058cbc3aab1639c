#pragma once
// The API program for end-to-end tests: started against a test database with
// a private storage folder, JSON calls, and an operator signed in through the
// platform login (its session cookies and CSRF token sent with each call).
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "httpc/httpc.h"
#include "support/testdb.h"
#include "testproc/testproc.h"
#include "wire/json.h"

namespace vostrel::testproc {

struct Reply {
  int status = 0;
  std::string body;
  httpc::Headers headers;
  wire::Json json;
  std::string err() const { return str("error"); }
  std::string str(std::string_view key) const;
  // The value of the Set-Cookie of that name; nothing when none was sent.
  std::optional<std::string> cookie(const std::string& name) const;
  // The whole Set-Cookie line of that name ("" when none was sent).
  std::string cookieLine(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The token secret every ApiProc is started with (tenant tokens are made with it).
inline constexpr const char* kJWTSecret = "0123456789abcdef0123456789abcdef-testproc";

class ApiProc {
 public:
  // Starts vostrel-api on a free loopback port with the settings and the
  // database role a testproc::Platform gives it (DevSettings: the runtime
  // role only, nothing of the test's own VOSTREL_* environment); files live
  // under dir (made when missing). extra replaces or adds environment values;
  // a given VOSTREL_HTTP_ADDR ("127.0.0.1:port") sets the port.
  ApiProc(const testsupport::TestDB* db, std::string dir, std::map<std::string, std::string> extra = {});
  // Takes over an API started elsewhere (testproc::Platform) on that port.
  ApiProc(Process proc, int port, std::string dir, bool up);
  bool up() const { return up_; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  std::string log() const { return proc_.Log(); }
  Process& proc() { return proc_; }
  // Every call of one ApiProc comes from one client address of its own (sent
  // as X-Forwarded-For), so per-address limits stay within one test.
  const std::string& client() const { return client_; }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const HeaderList& headers = {}) const;

 private:
  std::string dir_;
  int port_ = 0;
  std::string client_;
  Process proc_;
  bool up_ = false;
};

// A platform operator made with `vostrel-cli platform-admin create`; false
// (with the command's output in *out) when the command fails.
bool CreateOperator(const testsupport::TestDB* db, const std::string& email, const std::string& password,
                    std::string* out = nullptr);

class OperatorSession {
 public:
  // Signs in through POST /v1/platform/auth/login; ok() tells whether it worked.
  static OperatorSession SignIn(const ApiProc& api, const std::string& email, const std::string& password,
                                const std::string& code = "");
  bool ok() const { return login.status == 200 && !token_.empty(); }
  // A call with the session cookies and the CSRF header.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const HeaderList& headers = {}) const;
  const std::string& token() const { return token_; }
  const std::string& csrf() const { return csrf_; }
  Reply login;  // the sign-in answer

 private:
  const ApiProc* api_ = nullptr;
  std::string token_, csrf_;
};

// A unique e-mail for a test operator.
std::string UniqueEmail(const std::string& prefix = "op");

struct TestTenant {
  Uuid id;
  std::string member;  // a bearer token of a member of the tenant
};
// A tenant row with the given capabilities (made as the administrative role).
std::optional<TestTenant> NewTenant(const testsupport::TestDB* db,
                                    const std::string& capabilities = R"({"stream":true,"store":true})");
// A whole tus upload in one PATCH; 201 when every step was taken, else the
// failing step's status.
int TusUpload(const ApiProc& api, const std::string& token, const std::string& data, const std::string& metadata);
// The tus metadata text of the pairs (values base64).
std::string TusMetadata(const std::vector<std::pair<std::string, std::string>>& kv);

// A storage node program started with the certificates of an enrolment
// answer of POST /v1/platform/storage/nodes, listening at its URL's address.
class StoreNodeProc {
 public:
  // host: the address the node was enrolled with (see NodeLoopbackHost);
  // with public_listener, the token-guarded listener runs on a free port of
  // the same address with the node's read-token key.
  StoreNodeProc(const wire::Json& enrolment, const std::string& host, std::string dir, bool public_listener = false);
  bool up() const { return up_; }
  const std::string& root() const { return root_; }
  // The public listener serves TLS with the node certificate.
  std::string public_base() const {
    return public_port_ ? "https://" + host_ + ":" + std::to_string(public_port_) : "";
  }
  std::string log() const { return proc_.Log(); }
  Process& proc() { return proc_; }

 private:
  std::string host_, dir_, root_;
  int public_port_ = 0;
  Process proc_;
  bool up_ = false;
};
// A loopback address of its own (127.x.y.z) for a node: enrolled node URLs
// always use port 9443, so parallel tests need distinct addresses.
std::string NodeLoopbackHost();
// Waits until host:port accepts connections.
bool WaitAddress(const std::string& host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vostrel::testproc
