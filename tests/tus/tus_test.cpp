// The upload protocol through a real loopback API server with its guards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/server.h"
#include "auth/auth.h"
#include "base/context.h"
#include "base/uuid.h"
#include "http/client.h"
#include "support/timing.h"
#include "tus/uploads.h"
#include "wire/base64.h"

using namespace vostrel;
using vostrel::http::testing::Client;
using vostrel::http::testing::Resp;

namespace {

// Drives resumable uploads over loopback HTTP and checks statuses, headers, the bytes handed over
// and what stays on disk. Each test gives a fresh scratch folder to an upload handler and wraps
// that in an Api, which serves on its own thread until it leaves scope. Api::auth makes the
// credentials, create returns an upload's Location, and patch appends at an offset the test has to
// track itself. Where completion matters, a Sink copies the finished bytes under its mutex and the
// test waits on it before reading. Restart tests end one Api and open a second on the same folder.
std::string temp_dir() {
  auto p = std::filesystem::temp_directory_path() / ("vostrel-tus-" + Uuid::New().String());
  std::filesystem::create_directories(p);
  return p.string();
}

// Runs one server for the object's lifetime. The server gets a pointer to jwt and its thread
// captures this, so an Api must stay where it was built, and jwt must stay declared before srv to
// be destroyed after it.
struct Api {
  auth::JWTIssuer jwt{std::string(32, 'k'), std::chrono::minutes(15)};
  std::shared_ptr<tus::Handler> tus;
  std::unique_ptr<api::Server> srv;
  std::thread runner;
  Context::CancelFunc cancel;
  int port = 0;

  // Binds on the constructing thread and only then starts the runner, so port is known and the
  // socket is listening before a test can send its first request.
  explicit Api(std::shared_ptr<tus::Handler> h, api::ServerTimeouts t = {}) : tus(std::move(h)) {
    api::Deps d;
    d.jwt = &jwt;
    // Goes through the member, because h has already been moved from.
    d.tus = tus->AsHandler();
    srv = std::make_unique<api::Server>("127.0.0.1:0", std::nullopt, d, t);
    // Port 0 in the address lets the system pick a free port, so parallel test runs don't collide;
    // Listen returns the one chosen.
    port = srv->Listen().value();
    auto [ctx, c] = Context::Background().WithCancel();
    cancel = c;
    // The init-capture gives the thread its own copy of ctx, as the structured binding ends with
    // the constructor.
    runner = std::thread([this, ctx = ctx] { (void)srv->Run(ctx); });
  }
  ~Api() {
    // Cancel has to come before the join: Run ends when its context does, so joining first would
    // wait forever. The join in turn keeps srv alive until the thread has left it.
    cancel();
    runner.join();
  }
  // Returns a complete header line with its CRLF, so callers can simply concatenate headers. The
  // default user is a new one on each call; a test that checks the user must pass its own.
  std::string auth(const Uuid& tenant, const std::string& role = "member", Uuid user = Uuid::New()) {
    return "Authorization: Bearer " + jwt.Issue(user, tenant, role).value() + "\r\n";
  }
  // Opens a new connection per request, so nothing carries over between calls. If the exchange
  // fails, a default Resp comes back and the caller's status check reports it.
  Resp Do(const std::string& method, const std::string& target, const std::string& headers, std::string body = {}) {
    Client c = Client::Connect(port);
    auto r = c.Do(method, target, headers, body);
    return r ? *r : Resp{};
  }
};

// Kept apart from the other headers so that a test can leave it out or send another version to
// provoke a 412.
const std::string kTus = "Tus-Resumable: 1.0.0\r\n";
const std::string kOctet = "Content-Type: application/offset+octet-stream\r\n";

// Builds the metadata header as comma-separated "key base64" pairs in the order given: {"folder",
// "f"} becomes "folder Zg==". The order matters where a test compares the whole header.
std::string meta(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string s = "Upload-Metadata: ";
  bool first = true;
  for (auto& [k, v] : kv) {
    s += (first ? "" : ",") + k + " " + wire::EncodeStd(v);
    first = false;
  }
  return s + "\r\n";
}

// Uses EXPECT because gtest's ASSERT macros can't return from a function with a value. After a
// failure the caller goes on with whatever Location the answer had.
std::string create(Api& a, const std::string& auth, int64_t len, std::string extra = {}) {
  auto r = a.Do("POST", "/v1/uploads/", auth + kTus + "Upload-Length: " + std::to_string(len) + "\r\n" + extra);
  EXPECT_EQ(r.status, 201) << r.body;
  return r.headers.Get("Location");
}

// Leaves the status unchecked so that refusals can be tested too. off is what the client claims,
// not necessarily where the upload stands.
Resp patch(Api& a, const std::string& auth, const std::string& loc, int64_t off, const std::string& body,
           std::string extra = {}) {
  return a.Do("PATCH", loc, auth + kTus + kOctet + "Upload-Offset: " + std::to_string(off) + "\r\n" + extra, body);
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Collects finished uploads (the content is read while the files still exist).
struct Sink {
  // Guards got and content, which the hook fills while the test may be waiting. Both grow
  // together, so the same index means the same upload.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<tus::Finished> got;
  std::vector<std::string> content;
  // The returned hook captures this, so a Sink must outlive the server that calls it; tests
  // declare it before their Api.
  tus::FinishedHook hook() {
    return [this](const tus::Finished& f) {
      std::lock_guard lk(mu);
      got.push_back(f);
      content.push_back(slurp(f.path));
      cv.notify_all();
    };
  }
  // Counts all uploads since the Sink was made: the second one is awaited with wait(2). An upload
  // that finished before the call still counts, since the predicate is checked before sleeping.
  // Returns false on timeout.
  bool wait(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(10)), [&] { return got.size() >= n; });
  }
};

}  // namespace

TEST(Tus, OptionsAndGuards) {
  auto dir = temp_dir();
  Api a(tus::NewUploadHandler(dir, nullptr).value());
  Uuid t = Uuid::New();
  // Discovery needs no credentials, with or without the trailing slash.
  for (const char* path : {"/v1/uploads/", "/v1/uploads"}) {
    auto o = a.Do("OPTIONS", path, "");
    EXPECT_EQ(o.status, 200) << path;
    EXPECT_EQ(o.headers.Get("Tus-Version"), "1.0.0");
    // 50 GiB: 50 * 1024 * 1024 * 1024. The oversize case in ProtocolErrors asks for one byte more
    // and must follow if this changes.
    EXPECT_EQ(o.headers.Get("Tus-Max-Size"), "53687091200");
    EXPECT_EQ(o.headers.Get("Tus-Extension"),
              "creation,creation-with-upload,termination,concatenation,creation-defer-length,checksum");
    EXPECT_EQ(o.headers.Get("Tus-Checksum-Algorithm"), "md5,sha1,sha256");
    EXPECT_EQ(o.headers.Get("Tus-Resumable"), "1.0.0");
  }
  // Guards come first for every other method: no credentials 401, a viewer 403.
  for (const char* m : {"POST", "HEAD", "PATCH", "GET", "DELETE"})
    EXPECT_EQ(a.Do(m, "/v1/uploads/0123456789abcdef0123456789abcdef", kTus).status, 401) << m;
  EXPECT_EQ(a.Do("POST", "/v1/uploads", kTus + "Upload-Length: 3\r\n").status, 401);
  // The token is valid here, so the refusal comes from the role alone.
  auto v = a.Do("POST", "/v1/uploads/", a.auth(t, "viewer") + kTus + "Upload-Length: 3\r\n");
  EXPECT_EQ(v.status, 403);
  EXPECT_NE(v.body.find("insufficient role"), std::string::npos);
  // Creation without the slash: no redirect, the same upload URL.
  auto c = a.Do("POST", "/v1/uploads", a.auth(t) + kTus + "Upload-Length: 3\r\n");
  EXPECT_EQ(c.status, 201) << c.body;
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(c.headers.Get("Location").rfind("/v1/uploads/", 0), 0u) << c.headers.Get("Location");
  EXPECT_EQ(a.Do("GET", "/v1/uploads", a.auth(t)).status, 405);
}

TEST(Tus, CorsForOtherOrigins) {
  auto dir = temp_dir();
  Api a(tus::NewUploadHandler(dir, nullptr).value());
  Uuid t = Uuid::New();
  const std::string origin = "Origin: https://app.example\r\n";
  // A browser's preflight: no credentials, the tus request headers allowed.
  auto pre =
      a.Do("OPTIONS", "/v1/uploads",
           origin +
               "Access-Control-Request-Method: POST\r\n"
               "Access-Control-Request-Headers: authorization, tus-resumable, upload-length, upload-metadata\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  // The token travels in a header the script sets itself, not in a cookie, so the browser needs no
  // credentials permission.
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Credentials"), "");
  // Looks for each name as a substring, leaving the list's order and spacing free.
  for (const char* m : {"POST", "PATCH", "HEAD", "DELETE"})
    EXPECT_NE(pre.headers.Get("Access-Control-Allow-Methods").find(m), std::string::npos) << m;
  for (const char* hdr : {"Authorization", "Tus-Resumable", "Upload-Length", "Upload-Metadata", "Upload-Offset",
                          "Upload-Checksum", "Content-Type"})
    EXPECT_NE(pre.headers.Get("Access-Control-Allow-Headers").find(hdr), std::string::npos) << hdr;
  // The answers it reads: Location and Upload-Offset exposed; a refusal is readable too.
  auto c = a.Do("POST", "/v1/uploads/", origin + a.auth(t) + kTus + "Upload-Length: 3\r\n");
  ASSERT_EQ(c.status, 201);
  EXPECT_EQ(c.headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  // Browsers hide response headers outside a short default list from cross-origin scripts. Without
  // Location exposed, a client couldn't learn where to send its data.
  auto exposed = c.headers.Get("Access-Control-Expose-Headers");
  for (const char* hdr : {"Location", "Upload-Offset", "Upload-Length", "Tus-Resumable"})
    EXPECT_NE(exposed.find(hdr), std::string::npos) << hdr;
  auto denied = a.Do("POST", "/v1/uploads/", origin + kTus + "Upload-Length: 3\r\n");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  // Same-origin requests carry no Origin and get no CORS headers.
  EXPECT_EQ(a.Do("OPTIONS", "/v1/uploads/", "").headers.Get("Access-Control-Allow-Origin"), "");
}

// Sends a table of bad requests to one upload that holds 3 of its 10 bytes, then shows that the
// upload can still go on from 3.
TEST(Tus, ProtocolErrors) {
  auto dir = temp_dir();
  Api a(tus::NewUploadHandler(dir, nullptr).value());
  auto au = a.auth(Uuid::New());
  std::string loc = create(a, au, 10);
  ASSERT_TRUE(loc.starts_with("/v1/uploads/"));
  ASSERT_EQ(patch(a, au, loc, 0, "abc").status, 204);
  // The rows embed loc and rely on its offset being 3. "Body past the length" sends 8 bytes there,
  // and 3 + 8 = 11 exceeds 10, hence 413. The checksum mismatch row sends 20 bytes as its digest,
  // the size of a real SHA-1, so it fails on the comparison and not on the format.
  struct Case {
    const char* name;
    std::string method, target, headers, body;
    int want;
  } cases[] = {
      {"offset mismatch", "PATCH", loc, au + kTus + kOctet + "Upload-Offset: 1\r\n", "x", 409},
      {"offset missing", "PATCH", loc, au + kTus + kOctet, "x", 400},
      {"wrong content type", "PATCH", loc, au + kTus + "Content-Type: text/plain\r\nUpload-Offset: 3\r\n", "x", 415},
      {"missing Tus-Resumable", "PATCH", loc, au + kOctet + "Upload-Offset: 3\r\n", "x", 412},
      {"old Tus-Resumable", "POST", "/v1/uploads/", au + "Tus-Resumable: 0.2.2\r\nUpload-Length: 1\r\n", "", 412},
      {"body past the length", "PATCH", loc, au + kTus + kOctet + "Upload-Offset: 3\r\n", "12345678", 413},
      {"size over max", "POST", "/v1/uploads/", au + kTus + "Upload-Length: 53687091201\r\n", "", 413},
      {"no length", "POST", "/v1/uploads/", au + kTus, "", 400},
      {"bad length", "POST", "/v1/uploads/", au + kTus + "Upload-Length: -4\r\n", "", 400},
      {"bad metadata", "POST", "/v1/uploads/", au + kTus + "Upload-Length: 1\r\nUpload-Metadata: k !!!\r\n", "", 400},
      {"bad concat", "POST", "/v1/uploads/", au + kTus + "Upload-Length: 1\r\nUpload-Concat: whole\r\n", "", 400},
      {"unknown upload", "HEAD", "/v1/uploads/0123456789abcdef0123456789abcdef", au + kTus, "", 404},
      {"path traversal", "PATCH", "/v1/uploads/..%2f..%2fetc%2fpasswd", au + kTus + kOctet + "Upload-Offset: 0\r\n",
       "x", 404},
      {"unknown method", "PUT", loc, au + kTus, "", 405},
      {"post on an upload", "POST", loc, au + kTus, "", 405},
      {"unfinished download", "GET", loc, au, "", 400},
      {"bad checksum algorithm", "PATCH", loc,
       au + kTus + kOctet + "Upload-Offset: 3\r\nUpload-Checksum: crc99 AAAA\r\n", "x", 400},
      {"checksum mismatch", "PATCH", loc,
       au + kTus + kOctet + "Upload-Offset: 3\r\nUpload-Checksum: sha1 " + wire::EncodeStd(std::string(20, 'z')) +
           "\r\n",
       "defg", 460},
  };
  // EXPECT lets the remaining rows run after a failure, and the row's name in the message tells
  // which one it was.
  for (auto& c : cases) {
    auto r = a.Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.body;
    // A conflict must name the true offset, so that the client can resume without asking again.
    if (c.want == 409) {
      EXPECT_EQ(r.headers.Get("Upload-Offset"), "3");
    }
  }
  // No refused request moved the offset; a correct checksum is accepted.
  auto h = a.Do("HEAD", loc, au + kTus);
  EXPECT_EQ(h.headers.Get("Upload-Offset"), "3");
  EXPECT_EQ(h.headers.Get("Upload-Length"), "10");
  EXPECT_EQ(h.headers.Get("Cache-Control"), "no-store");
  // The digest covers this request's four bytes only, not the whole upload. They move the offset
  // from 3 to 7.
  auto ok = patch(a, au, loc, 3, "defg", "Upload-Checksum: md5 Al5Np+2sNe3lg/Xo1Rqn7A==\r\n");
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(ok.headers.Get("Upload-Offset"), "7");
}

TEST(Tus, UploadCompletesWithTenantAndMetadata) {
  auto dir = temp_dir();
  Sink sink;
  Api a(tus::NewUploadHandler(dir, sink.hook()).value());
  Uuid t = Uuid::New(), user = Uuid::New();
  auto au = a.auth(t, "owner", user);
  // The client tries to name its own tenant and adds an unknown key. What the hook receives must
  // carry the token's tenant instead and drop the extra key.
  std::string loc = create(
      a, au, 11, meta({{"filename", "clip.final.MOV"}, {"tenant_id", "forged"}, {"evil", "x"}, {"folder", "f"}}));
  auto h = a.Do("HEAD", loc, au + kTus);
  EXPECT_EQ(h.headers.Get("Upload-Offset"), "0");
  EXPECT_EQ(patch(a, au, loc, 0, "hello ").status, 204);
  auto last = patch(a, au, loc, 6, "world");
  EXPECT_EQ(last.status, 204);
  EXPECT_EQ(last.headers.Get("Upload-Offset"), "11");
  // Has to be an ASSERT: the lines below index got[0], which doesn't exist if the wait timed out.
  ASSERT_TRUE(sink.wait(1));
  // A reference into the vector, so it may dangle once another upload is pushed. Use it only
  // before the second upload further down.
  auto& f = sink.got[0];
  EXPECT_EQ(sink.content[0], "hello world");
  EXPECT_EQ(f.size, 11);
  EXPECT_EQ(f.tenant, t);
  EXPECT_EQ(f.user, user);
  EXPECT_EQ(f.filename, "clip.final.MOV");
  EXPECT_EQ(f.folder, "f");
  std::map<std::string, std::string> want{{"tenant_id", t.String()}, {"filename", "clip.final.MOV"}, {"folder", "f"}};
  EXPECT_EQ(f.metadata, want);
  // The data is gone after completion; HEAD still tells a client that lost
  // the last answer that everything arrived, with the metadata it sent.
  const std::string id = loc.substr(loc.rfind('/') + 1);
  // The hook fires before cleanup is over, so poll until the upload counts as completed and the
  // folder is empty. On a timeout the loop just ends and the checks below report what is missing.
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(5));
       (!a.tus->Get(id).value_or(tus::Upload{}).completed || !std::filesystem::is_empty(dir)) &&
       std::chrono::steady_clock::now() < until;)
    usleep(10'000);
  EXPECT_FALSE(std::filesystem::exists(f.path));
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a finished upload leaves no file behind, its .info neither";
  auto done = a.Do("HEAD", loc, au + kTus);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.headers.Get("Upload-Offset"), "11");
  EXPECT_EQ(done.headers.Get("Upload-Length"), "11");
  // HEAD returns the client's own metadata, "forged" tenant and extra key included, unlike the
  // filtered map given to the hook. The keys come back in alphabetical order, not in the order
  // sent.
  EXPECT_EQ("Upload-Metadata: " + done.headers.Get("Upload-Metadata") + "\r\n",
            meta({{"evil", "x"}, {"filename", "clip.final.MOV"}, {"folder", "f"}, {"tenant_id", "forged"}}));
  // Resending the end is acknowledged; more bytes, a download or another
  // tenant's HEAD are not.
  auto again = patch(a, au, loc, 11, "");
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(again.headers.Get("Upload-Offset"), "11");
  EXPECT_EQ(patch(a, au, loc, 11, "x").status, 409);
  EXPECT_EQ(patch(a, au, loc, 6, "world").status, 409);
  // 404 because the bytes are gone after the handover; an upload that is merely unfinished answers
  // 400.
  EXPECT_EQ(a.Do("GET", loc, au).status, 404);
  EXPECT_EQ(a.Do("HEAD", loc, a.auth(Uuid::New()) + kTus).status, 404);
  ASSERT_EQ(sink.got.size(), 1u);  // nothing handed over twice

  // Creation with upload, in one request.
  auto r = a.Do("POST", "/v1/uploads/", au + kTus + kOctet + "Upload-Length: 5\r\n", "abcde");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.Get("Upload-Offset"), "5");
  ASSERT_TRUE(sink.wait(2));
  EXPECT_EQ(sink.content[1], "abcde");
  EXPECT_EQ(sink.got[1].filename, "");
}

// The request that finishes an upload is answered once the store hook has
// kept its bytes. A refusal is that request's answer: its bytes count for
// nothing (a HEAD says to send them again, never that the upload is done),
// nothing is handed on, and the hook's note is there on the next try. A
// creation that carried the whole upload and was refused leaves nothing.
TEST(Tus, TheLastRequestIsAnsweredOnceTheBytesAreStored) {
  auto dir = temp_dir();
  Sink sink;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> notes;  // what each try found noted
  // Switches shared by the test and the store hook, read and written under mu. refuse picks the
  // outcome, hold keeps the hook waiting, and holding tells the test that the hook has been
  // reached.
  bool refuse = true, hold = false, holding = false;
  tus::UploadOptions o;
  // Captures the test's locals by reference, so they must be declared before the Api that runs it.
  o.store = [&](tus::Finished& f, const std::function<void()>& alive) -> std::optional<tus::Refusal> {
    std::unique_lock lk(mu);
    notes.push_back(f.stored);
    // The whole file is already on disk when the hook runs, the last chunk included, although the
    // client has no answer yet.
    EXPECT_EQ(slurp(f.path), "hello world");
    alive();
    holding = true;
    cv.notify_all();
    // Waiting releases mu, which is what lets the test check holding and clear hold while the hook
    // is parked here.
    cv.wait(lk, [&] { return !hold; });
    holding = false;
    // Set before the refusal on purpose: the note must survive a failed try and be found by the
    // next one.
    f.stored = "asset-1";
    if (refuse) return tus::Refusal{503, "ERR_STORAGE_UNAVAILABLE", "not stored"};
    return std::nullopt;
  };
  Api a(tus::NewUploadHandler(dir, sink.hook(), o).value());
  auto au = a.auth(Uuid::New());
  std::string loc = create(a, au, 11);
  ASSERT_EQ(patch(a, au, loc, 0, "hello ").status, 204);
  auto no = patch(a, au, loc, 6, "world");
  EXPECT_EQ(no.status, 503);
  EXPECT_EQ(no.body, "ERR_STORAGE_UNAVAILABLE: not stored\n");
  // The refused chunk's 5 bytes don't count, so the offset falls back from 11 to 6.
  EXPECT_EQ(no.headers.Get("Upload-Offset"), "6");
  EXPECT_EQ(a.Do("HEAD", loc, au + kTus).headers.Get("Upload-Offset"), "6");
  // Claiming to be at the end is a conflict here. The same empty PATCH gets 204 once an upload is
  // really done.
  EXPECT_EQ(patch(a, au, loc, 11, "").status, 409);

  // The next try, held in the hook: meanwhile the upload is not done.
  {
    std::lock_guard lk(mu);
    refuse = false;
    hold = true;
  }
  Resp last;
  // Needs its own thread, since this PATCH isn't answered until the hook returns.
  std::thread sender([&] { last = patch(a, au, loc, 6, "world"); });
  {
    std::unique_lock lk(mu);
    // Without this wait the requests below could run before the sender has reached the hook, and
    // would not test the held state.
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(10)), [&] { return holding; }));
  }
  EXPECT_EQ(a.Do("HEAD", loc, au + kTus).headers.Get("Upload-Offset"), "6");
  // The first PATCH still owns the upload, so a second writer gets 423 (Locked), while the HEAD
  // above was answered meanwhile.
  EXPECT_EQ(patch(a, au, loc, 6, "world").status, 423);
  {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  // The sender writes last without a lock; only the join makes it ready to read.
  sender.join();
  EXPECT_EQ(last.status, 204);
  EXPECT_EQ(last.headers.Get("Upload-Offset"), "11");
  ASSERT_TRUE(sink.wait(1));
  EXPECT_EQ(sink.content[0], "hello world");
  EXPECT_EQ(sink.got[0].stored, "asset-1");
  // One entry per try: the first found no note, the second found the one left by the refused try.
  // Check this before the POST below, which adds a third entry.
  EXPECT_EQ(notes, (std::vector<std::string>{"", "asset-1"}));

  {
    std::lock_guard lk(mu);
    refuse = true;
  }
  auto r = a.Do("POST", "/v1/uploads/", au + kTus + kOctet + "Upload-Length: 11\r\n", "hello world");
  EXPECT_EQ(r.status, 503);
  // No Location, because there is nothing the client could resume; it has to start again with a
  // new creation.
  EXPECT_EQ(r.headers.Get("Location"), "");
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(5));
       !std::filesystem::is_empty(dir) && std::chrono::steady_clock::now() < until;)
    usleep(10'000);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::lock_guard lk(sink.mu);
  EXPECT_EQ(sink.got.size(), 1u);
}

// A client sends its next request as soon as it reads an answer, often on
// another connection: the upload is free by then, after a creation and after
// a PATCH alike.
TEST(Tus, TheRequestRightAfterAnAnswerFindsTheUploadFree) {
  auto dir = temp_dir();
  Api a(tus::NewUploadHandler(dir, nullptr).value());
  auto au = a.auth(Uuid::New());
  int locked = 0;
  // A late unlock would show only now and then, so many rounds are needed to catch it.
  for (int i = 0; i < 500; ++i) {
    std::string loc = create(a, au, 2);
    auto p = patch(a, au, loc, 0, "a");
    auto d = a.Do("DELETE", loc, au + kTus);
    // Tallies 423 instead of stopping at the first, so a failure shows how often the race was
    // lost. Statuses other than 204 and 423 end the test at once.
    locked += (p.status == 423) + (d.status == 423);
    ASSERT_TRUE(p.status == 204 || p.status == 423) << p.status << " " << p.body;
    ASSERT_TRUE(d.status == 204 || d.status == 423) << d.status << " " << d.body;
  }
  EXPECT_EQ(locked, 0);
}

TEST(Tus, DeferredLengthConcatenationTerminationDownload) {
  auto dir = temp_dir();
  Api a(tus::NewUploadHandler(dir, nullptr).value());
  auto au = a.auth(Uuid::New());
  // Deferred length: the size comes with a later PATCH.
  auto c = a.Do("POST", "/v1/uploads/", au + kTus + "Upload-Defer-Length: 1\r\n");
  ASSERT_EQ(c.status, 201);
  std::string loc = c.headers.Get("Location");
  EXPECT_EQ(patch(a, au, loc, 0, "abc").status, 204);
  auto h = a.Do("HEAD", loc, au + kTus);
  EXPECT_EQ(h.headers.Get("Upload-Defer-Length"), "1");
  EXPECT_EQ(h.headers.Get("Upload-Length"), "");
  EXPECT_EQ(patch(a, au, loc, 3, "de", "Upload-Length: 2\r\n").status, 400);  // below the offset
  // The length may arrive with the data that completes it: 3 + 2 = 5, so this one request both
  // fixes the size and finishes the upload.
  EXPECT_EQ(patch(a, au, loc, 3, "de", "Upload-Length: 5\r\n").status, 204);
  auto g = a.Do("GET", loc, au);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "abcde");
  EXPECT_EQ(g.headers.Get("Content-Disposition"), "attachment");

  // Concatenation: two partials make a final upload, finished at once.
  std::string p1 = create(a, au, 4, "Upload-Concat: partial\r\n");
  std::string p2 = create(a, au, 3, "Upload-Concat: partial\r\n");
  EXPECT_EQ(a.Do("HEAD", p1, au + kTus).headers.Get("Upload-Concat"), "partial");
  // p2 is finished first while p1 is still empty, which sets up the refusal below and shows that
  // the result follows the order of the list, not of arrival.
  EXPECT_EQ(patch(a, au, p2, 0, "xyz").status, 204);
  auto early = a.Do("POST", "/v1/uploads/", au + kTus + "Upload-Concat: final;" + p1 + " " + p2 + "\r\n");
  EXPECT_EQ(early.status, 400);  // p1 is unfinished
  EXPECT_EQ(patch(a, au, p1, 0, "1234").status, 204);
  // Parts may be named by absolute URL or by path. The HEAD below gives both back as plain paths.
  auto fin = a.Do("POST", "/v1/uploads/", au + kTus + "Upload-Concat: final;http://localhost" + p1 + " " + p2 + "\r\n");
  ASSERT_EQ(fin.status, 201) << fin.body;
  std::string floc = fin.headers.Get("Location");
  auto fh = a.Do("HEAD", floc, au + kTus);
  EXPECT_EQ(fh.headers.Get("Upload-Length"), "7");
  EXPECT_EQ(fh.headers.Get("Upload-Offset"), "7");
  EXPECT_EQ(fh.headers.Get("Upload-Concat"), "final;" + p1 + " " + p2);
  EXPECT_EQ(a.Do("GET", floc, au).body, "1234xyz");
  // A final upload takes no PATCH at all, not even an empty one at its end.
  EXPECT_EQ(patch(a, au, floc, 7, "").status, 403);
  // loc is finished but wasn't created as a partial, so it can't be used as a part.
  EXPECT_EQ(a.Do("POST", "/v1/uploads/", au + kTus + "Upload-Concat: final;" + loc + "\r\n").status, 400);

  // Termination.
  EXPECT_EQ(a.Do("DELETE", loc, au + kTus).status, 204);
  EXPECT_EQ(a.Do("HEAD", loc, au + kTus).status, 404);
  EXPECT_EQ(a.Do("DELETE", loc, au + kTus).status, 404);
  // The substring keeps its leading slash, so adding it to dir gives the path of the data file.
  EXPECT_FALSE(std::filesystem::exists(dir + loc.substr(loc.rfind('/'))));
}

// Refusals are 404 rather than 403, so another tenant can't tell a foreign upload from one that
// doesn't exist.
TEST(Tus, AnotherTenantSeesNothing) {
  auto dir = temp_dir();
  Api a(tus::NewUploadHandler(dir, nullptr).value());
  auto mine = a.auth(Uuid::New());
  auto theirs = a.auth(Uuid::New());
  // Three states are needed: a finished upload to download, an open one to patch or delete, and a
  // finished partial to concatenate.
  std::string done = create(a, mine, 3);
  ASSERT_EQ(patch(a, mine, done, 0, "abc").status, 204);
  std::string open = create(a, mine, 5);
  std::string part = create(a, mine, 2, "Upload-Concat: partial\r\n");
  ASSERT_EQ(patch(a, mine, part, 0, "pp").status, 204);

  EXPECT_EQ(a.Do("HEAD", open, theirs + kTus).status, 404);
  EXPECT_EQ(patch(a, theirs, open, 0, "zz").status, 404);
  EXPECT_EQ(a.Do("GET", done, theirs).status, 404);
  EXPECT_EQ(a.Do("DELETE", open, theirs + kTus).status, 404);
  EXPECT_EQ(a.Do("POST", "/v1/uploads/", theirs + kTus + "Upload-Concat: final;" + part + "\r\n").status, 404);
  // Nothing of the owner's changed.
  EXPECT_EQ(a.Do("HEAD", open, mine + kTus).headers.Get("Upload-Offset"), "0");
  EXPECT_EQ(a.Do("GET", done, mine).body, "abc");
}

TEST(Tus, OffsetSurvivesRestart) {
  auto dir = temp_dir();
  std::string loc;
  // Shared by both servers, so that the second one's token still names the upload's owner.
  Uuid t = Uuid::New();
  {
    Api a(tus::NewUploadHandler(dir, nullptr).value());
    auto au = a.auth(t);
    loc = create(a, au, 10);
    ASSERT_EQ(patch(a, au, loc, 0, "01234").status, 204);
  }
  // Bytes that were never acknowledged (a crash mid-write) are dropped.
  std::string data = dir + loc.substr(loc.rfind('/'));
  {
    // Appends 7 bytes to the 5 acknowledged ones. The new handler must resume at 5, not at the
    // file's size of 12.
    std::ofstream f(data, std::ios::binary | std::ios::app);
    f << "GARBAGE";
  }
  Sink sink;
  Api b(tus::NewUploadHandler(dir, sink.hook()).value());
  auto au = b.auth(t);
  auto h = b.Do("HEAD", loc, au + kTus);
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.Get("Upload-Offset"), "5");
  EXPECT_EQ(patch(b, au, loc, 5, "56789").status, 204);
  ASSERT_TRUE(sink.wait(1));
  // Shows that the stray bytes were overwritten or cut off, not just skipped when the offset was
  // reported.
  EXPECT_EQ(sink.content[0], "0123456789");
}

// Data is synced only every sync_every bytes and at the end. A process
// restart keeps every acknowledged byte; after a machine restart the upload
// resumes from the last synced offset.
TEST(Tus, UnsyncedBytesCountUntilTheMachineRestarts) {
  auto dir = temp_dir();
  tus::Config c;
  c.dir = dir;
  // With 8, the PATCHes below go: 5 bytes pending, no sync; 10 pending, synced to 10; then 3 more
  // pending, so synced stays at 10 while the offset is 13.
  c.sync_every = 8;
  auto h = tus::Handler::New(c).value();
  std::string loc, info;
  // Reads the file anew at each call. info is captured by reference and gets its value only after
  // the upload is created, so don't call this earlier.
  auto boot_of = [&] { return nlohmann::json::parse(slurp(info)).value("Boot", std::string()); };
  {
    Api a(h);
    auto au = a.auth(Uuid::New());
    loc = create(a, au, 20);
    info = dir + loc.substr(loc.rfind('/')) + ".info";
    ASSERT_EQ(patch(a, au, loc, 0, "01234").status, 204);
    EXPECT_EQ(h->Get(loc.substr(loc.rfind('/') + 1))->synced, 0);
    ASSERT_EQ(patch(a, au, loc, 5, "56789").status, 204);  // 10 bytes since the last sync
    EXPECT_EQ(h->Get(loc.substr(loc.rfind('/') + 1))->synced, 10);
    ASSERT_EQ(patch(a, au, loc, 10, "abc").status, 204);
    EXPECT_EQ(h->Get(loc.substr(loc.rfind('/') + 1))->synced, 10);
    EXPECT_EQ(a.Do("HEAD", loc, au + kTus).headers.Get("Upload-Offset"), "13");
  }
  ASSERT_FALSE(boot_of().empty());
  // As if the machine had restarted since the last PATCH.
  auto j = nlohmann::json::parse(slurp(info));
  // A boot id that differs from the current one makes the new handler fall back to the synced
  // offset, as unsynced bytes may not have survived.
  j["Boot"] = "another-boot";
  std::ofstream(info, std::ios::trunc) << j.dump();
  Api b(tus::Handler::New(c).value());
  auto au = b.auth(Uuid::New());
  EXPECT_EQ(b.Do("HEAD", loc, au + kTus).headers.Get("Upload-Offset"), "10");
  // 13 was acknowledged before the restart but no longer holds; the client must ask again and
  // resend from 10.
  EXPECT_EQ(patch(b, au, loc, 13, "def").status, 409);
  ASSERT_EQ(patch(b, au, loc, 10, "ABCDEFGHIJ").status, 204);
  auto g = b.Do("GET", loc, au);
  // "abc" is gone: the resent bytes took its place from offset 10 on.
  EXPECT_EQ(g.body, "0123456789ABCDEFGHIJ");
  // Finished: synced whatever the count.
  EXPECT_EQ(h->Get(loc.substr(loc.rfind('/') + 1))->synced, 20);
}

TEST(Tus, DroppedConnectionKeepsArrivedBytes) {
  auto dir = temp_dir();
  Api a(tus::NewUploadHandler(dir, nullptr).value());
  auto au = a.auth(Uuid::New());
  const int64_t total = 8 << 20;
  std::string loc = create(a, au, total);
  {
    Client c = Client::Connect(a.port);
    std::string head = "PATCH " + loc + " HTTP/1.1\r\nHost: x\r\n" + au + kTus + kOctet +
                       "Upload-Offset: 0\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
    // The header promises 8 MiB and only 3 MiB follow, which leaves the server in the middle of
    // the body. Api::Do can't do this, hence the raw client.
    ASSERT_TRUE(c.Send(head + std::string(3 << 20, 'a')));
    // Gives the server time to take in the bytes before the scope closes the connection.
    usleep(200'000);
  }  // closed mid-body
  std::string off;
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(4));
       std::chrono::steady_clock::now() < until;) {
    auto h = a.Do("HEAD", loc, au + kTus);
    off = h.headers.Get("Upload-Offset");
    // An offset alone doesn't prove that the broken request is over, as it may still be moving. A
    // one-byte PATCH that succeeds there shows that the upload is free and the offset final. off
    // keeps the value from before that byte, so it's compared with exactly 3 MiB.
    if (off != "0" && a.Do("PATCH", loc, au + kTus + kOctet + "Upload-Offset: " + off + "\r\n", "b").status == 204)
      break;
    usleep(20'000);
  }
  EXPECT_EQ(off, std::to_string(3 << 20));
}

// A body that keeps arriving must not be cut off by the server's total read and write bounds. Each
// 400 ms gap stays below the 800 ms bound; only the sum exceeds it.
TEST(Tus, SlowBodyOutlivesTheRequestBounds) {
  auto dir = temp_dir();
  api::ServerTimeouts t;
  t.read = std::chrono::milliseconds(800);
  t.write = std::chrono::milliseconds(800);
  auto cfg_h = tus::NewUploadHandler(dir, nullptr).value();
  Api a(cfg_h, t);
  auto au = a.auth(Uuid::New());
  std::string loc = create(a, au, 6);
  Client c = Client::Connect(a.port);
  ASSERT_TRUE(c.Send("PATCH " + loc + " HTTP/1.1\r\nHost: x\r\n" + au + kTus + kOctet +
                     "Upload-Offset: 0\r\nContent-Length: 6\r\n\r\n"));
  for (char ch : std::string("abcdef")) {
    usleep(400'000);  // 2.4 s in all, three times the bounds
    ASSERT_TRUE(c.Send(std::string(1, ch)));
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->headers.Get("Upload-Offset"), "6");
}

TEST(Tus, ReaperRemovesIdleUploads) {
  auto dir = temp_dir();
  tus::UploadOptions o;
  o.reap_after = std::chrono::hours(24);
  auto h = tus::NewUploadHandler(dir, nullptr, o).value();
  Api a(h);
  auto au = a.auth(Uuid::New());
  std::string stale = create(a, au, 10);
  std::string fresh = create(a, au, 10);
  std::string sp = dir + stale.substr(stale.rfind('/'));
  // One hour past the 24-hour limit, for both access and modification time. The data file and its
  // .info are both aged, so neither makes the upload look recently used.
  struct timeval tv[2] = {{time(nullptr) - 25 * 3600, 0}, {time(nullptr) - 25 * 3600, 0}};
  ASSERT_EQ(utimes(sp.c_str(), tv), 0);
  ASSERT_EQ(utimes((sp + ".info").c_str(), tv), 0);
  // The result is the number of uploads removed, not of files: two files go, but it returns 1.
  EXPECT_EQ(h->Reap(), 1);
  EXPECT_FALSE(std::filesystem::exists(sp));
  EXPECT_FALSE(std::filesystem::exists(sp + ".info"));
  EXPECT_EQ(a.Do("HEAD", stale, au + kTus).status, 404);
  EXPECT_EQ(a.Do("HEAD", fresh, au + kTus).status, 200);

  // The loop stops with its context.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The hour between rounds is far longer than the test, so the loop can only end in time if
  // cancelling wakes it from its wait.
  std::thread loop([&, ctx = ctx] { h->RunReaper(ctx, std::chrono::hours(1)); });
  // Lets the loop get into that wait first; cancelling at once might only test the check at its
  // start.
  usleep(50'000);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}
