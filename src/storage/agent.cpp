/*
 * Implements a storage backend that talks to a node over HTTP, one request per operation, together
 * with the URL and date helpers it needs. A base URL is parsed once at construction; each
 * operation then builds its target from it, opens the request through a shared client and maps the
 * status to a result or an error. The agent and scoped variants use the same class and differ in
 * path names, in credentials (client certificate or bearer token) and in whether listing keeps the
 * base URL's query. Failures carry the backend name, the operation and, except for listing, the
 * key.
 */
#include "storage/agent.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "mtls/mtls.h"
#include "wire/json.h"
#include "wire/text.h"
#include "wire/url.h"

namespace vostrel::storage {
namespace {

// Reads the file in binary mode so the bytes arrive unchanged. An empty file yields an empty
// string, not an error.
Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  std::ifstream f(p, std::ios::binary);
  if (!f) return Fail(ErrnoError(errno).wrap("open " + p));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Fail(Error("read " + p + ": input/output error"));
  return ss.str();
}

// Both tables are indexed directly by tm_wday (0 is Sunday) and tm_mon (0 is January), so their
// order matters. Fixed English names keep the header format independent of the process locale.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// from_chars stops quietly at the first character it cannot use, so the end pointer is compared
// too: "1x" is rejected, as is an empty string.
bool Num(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string FormatHTTPTime(Time t) {
  // Floor rather than truncation keeps times before 1970 in the right second: half a second before
  // the epoch becomes -1, not 0.
  time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool ParseHTTPTime(std::string_view s, Time& out) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ' || s.substr(26) != "GMT") {
    return false;
  }
  int wday = -1, mon = -1;
  for (int i = 0; i < 7; ++i)
    if (s.substr(0, 3) == kDays[i]) wday = i;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == kMonths[i]) mon = i;
  int day, year, hh, mm, ss;
  if (wday < 0 || mon < 0 || !Num(s.substr(5, 2), day) || !Num(s.substr(12, 4), year) || !Num(s.substr(17, 2), hh) ||
      !Num(s.substr(20, 2), mm) || !Num(s.substr(23, 2), ss)) {
    return false;
  }
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 59) return false;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, as the GMT suffix requires; mktime would shift them by the
  // local zone. The output is written only on success, so a rejected string leaves the caller's
  // value alone.
  time_t t = timegm(&tm);
  out = Time(std::chrono::seconds(t));
  return true;
}

std::string BaseURL::String() const {
  std::string s = scheme + "://" + authority + path;
  if (!query.empty()) s += "?" + query;
  return s;
}

Result<BaseURL> ParseBaseURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("parse " + wire::Quote(s) + ": net/url: invalid control character in URL");
    }
  }
  BaseURL u;
  size_t p = s.find("://");
  if (p == std::string_view::npos || p == 0) return Fail("parse " + wire::Quote(s) + ": missing protocol scheme");
  u.scheme = std::string(s.substr(0, p));
  // Lower-casing comes before the comparison so that "HTTP" is accepted. The unsigned cast is
  // needed because tolower is undefined for negative char values.
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail("parse " + wire::Quote(s) + ": unsupported protocol scheme " + wire::Quote(u.scheme));
  }
  std::string_view rest = s.substr(p + 3);
  size_t frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  u.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // User information before an "@" is refused outright, so credentials cannot travel inside the
  // base URL's authority.
  if (u.authority.empty() || u.authority.find('@') != std::string::npos || u.authority.find(' ') != std::string::npos) {
    return Fail("parse " + wire::Quote(s) + ": invalid host");
  }
  return u;
}

std::string ObjectURL(const BaseURL& base, std::string_view seg, std::string_view key) {
  // Clean the key's segments so "." and ".." resolve instead of reaching the node.
  std::vector<std::string> segs;
  for (auto& p : SplitKey(key)) {
    if (p == ".") continue;
    if (p == "..") {
      // A ".." with nothing left to remove is ignored, so a key cannot climb above seg: "a/../b"
      // becomes "b", and "../../x" becomes "x".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(p);
  }
  std::string path = base.path;
  path.resize(TrimSlashes(path).size());
  path += "/";
  path += seg;
  // Segments are escaped one at a time, so the slashes between them remain separators while
  // special characters inside a name are encoded.
  for (auto& p : segs) path += "/" + EscapeSegment(p);
  std::string s = base.scheme + "://" + base.authority + path;
  if (!base.query.empty()) s += "?" + base.query;
  return s;
}

namespace {

// The agent and scoped backends share one shape: one request per operation.
class NodeBackend : public Backend {
 public:
  NodeBackend(std::string name, std::string obj, std::string list, BaseURL base, std::string token,
              std::shared_ptr<CurlClient> client)
      : name_(std::move(name)),
        obj_(std::move(obj)),
        list_(std::move(list)),
        base_(std::move(base)),
        token_(std::move(token)),
        client_(std::move(client)) {}

  std::string pre(std::string_view op, std::string_view key) const {
    return "storage: " + name_ + " " + std::string(op) + " " + std::string(key);
  }
  std::unexpected<Error> status_err(std::string_view op, std::string_view key, int status) const {
    return Fail(pre(op, key) + ": status " + std::to_string(status));
  }

  CurlRequest req(std::string method, std::string url) const {
    CurlRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    // The agent variant passes an empty token and so sends no Authorization header; it identifies
    // itself through the client's certificate if one is configured.
    if (!token_.empty()) r.headers.emplace_back("Authorization", "Bearer " + token_);
    return r;
  }

  Status Put(const Context& ctx, std::string_view key, Reader& body, int64_t size, std::string_view ct) override {
    CurlRequest r = req("PUT", ObjectURL(base_, obj_, key));
    r.body = &body;
    // Every negative size is folded into the single value -1 before it reaches the client.
    r.body_size = size < 0 ? -1 : size;
    if (!ct.empty()) r.headers.emplace_back("Content-Type", std::string(ct));
    auto resp = client_->Open(ctx, r);
    if (!resp) return Wrap(resp.error(), pre("put", key));
    int st = (*resp)->status;
    (void)(*resp)->Close();  // a read body has nothing left to report
    if (st < 200 || st > 299) return status_err("put", key, st);
    return Ok();
  }

  // Shared by Get and GetRange; a null range asks for the whole object. On success the open
  // response itself becomes the returned reader, so it must not be closed here, whereas each
  // rejected status closes it first.
  Result<ReaderPtr> get(const Context& ctx, std::string_view key, const char* op, const std::string* range) {
    CurlRequest r = req("GET", ObjectURL(base_, obj_, key));
    if (range) r.headers.emplace_back("Range", *range);
    auto resp = client_->Open(ctx, r);
    if (!resp) return Wrap(resp.error(), pre(op, key));
    int st = (*resp)->status;
    if (st == 404) {
      (void)(*resp)->Close();  // a read body has nothing left to report
      // A missing object gets its own error, so callers can tell it from a node failure.
      return Fail(ErrNotFound());
    }
    bool ok = range ? (st == 200 || st == 206) : (st >= 200 && st <= 299);
    if (!ok) {
      (void)(*resp)->Close();  // a read body has nothing left to report
      return status_err(op, key, st);
    }
    return ReaderPtr(std::move(*resp));
  }

  Result<ReaderPtr> Get(const Context& ctx, std::string_view key) override { return get(ctx, key, "get", nullptr); }

  Result<ReaderPtr> GetRange(const Context& ctx, std::string_view key, int64_t offset, int64_t length) override {
    // The end of an HTTP byte range is inclusive, hence the minus one: offset 100 with length 50
    // gives "bytes=100-149". A negative length leaves the end open, as in "bytes=100-".
    std::string range = length < 0 ? "bytes=" + std::to_string(offset) + "-"
                                   : "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    return get(ctx, key, "getrange", &range);
  }

  // Builds the object's details from the headers of a HEAD request, without transferring the
  // content.
  Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) override {
    auto resp = client_->Open(ctx, req("HEAD", ObjectURL(base_, obj_, key)));
    if (!resp) return Wrap(resp.error(), pre("stat", key));
    auto& rs = **resp;
    int st = rs.status;
    if (st == 404) return Fail(ErrNotFound());
    if (st < 200 || st > 299) return status_err("stat", key, st);
    ObjectInfo info;
    info.key = std::string(key);
    std::string xs = rs.Header("X-Size");
    int64_t n = 0;
    auto [p, ec] = std::from_chars(xs.data(), xs.data() + xs.size(), n);
    // The size is taken only if the whole header is a number; an absent or malformed one leaves
    // the field at its default instead of failing the call. Last-Modified is treated the same way
    // below.
    if (ec == std::errc() && p == xs.data() + xs.size() && !xs.empty()) info.size = n;
    info.content_type = rs.Header("Content-Type");
    info.e_tag = rs.Header("ETag");
    Time t;
    if (ParseHTTPTime(rs.Header("Last-Modified"), t)) info.last_modified = t;
    (void)rs.Close();  // a read body has nothing left to report
    return info;
  }

  Status Delete(const Context& ctx, std::string_view key) override {
    auto resp = client_->Open(ctx, req("DELETE", ObjectURL(base_, obj_, key)));
    if (!resp) return Wrap(resp.error(), pre("delete", key));
    int st = (*resp)->status;
    (void)(*resp)->Close();  // a read body has nothing left to report
    // An object that is already gone counts as deleted, so repeating a delete succeeds.
    if ((st >= 200 && st <= 299) || st == 404) return Ok();
    return status_err("delete", key, st);
  }

  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix) override {
    std::string path = base_.path;
    path.resize(TrimSlashes(path).size());
    wire::Values q;
    if (keep_query) q = wire::ParseQuery(base_.query);
    // Assignment replaces any "prefix" that came from the base URL's query, so the caller's
    // argument wins. Form encoding lets the prefix contain characters such as "&" without adding
    // parameters.
    q["prefix"] = {std::string(prefix)};
    std::string url = base_.scheme + "://" + base_.authority + path + "/" + list_ + "?" + wire::EncodeForm(q);
    std::string lp = "storage: " + name_ + " list";
    auto resp = client_->Open(ctx, req("GET", url));
    if (!resp) return Wrap(resp.error(), lp);
    int st = (*resp)->status;
    if (st < 200 || st > 299) {
      (void)(*resp)->Close();  // a read body has nothing left to report
      return Fail(lp + ": status " + std::to_string(st));
    }
    // The listing is held in memory as a whole; the bound passed here is 256 shifted left by 20,
    // or 268435456 bytes.
    auto body = ReadAll(**resp, 256u << 20);
    (void)(*resp)->Close();  // a read body has nothing left to report
    if (!body) return Wrap(body.error(), lp);
    struct Answer {
      std::vector<std::string> keys;
      VOSTREL_LOCAL_FIELDS(keys)
    } a;
    VOSTREL_TRY(wire::Unmarshal(*body, a));
    return a.keys;
  }

  Result<std::string> PresignGet(const Context&, std::string_view, std::chrono::seconds) override {
    return Fail("storage: " + name_ + " backend does not support presigned URLs");
  }

  // Affects List only, since ObjectURL carries the base query in either case.
  bool keep_query = false;

 private:
  std::string name_, obj_, list_;
  BaseURL base_;
  std::string token_;
  std::shared_ptr<CurlClient> client_;
};

}  // namespace

// An empty path skips that file and leaves its field empty, which NewMTLSClient reads as not
// configured. The fields receive file contents, not paths.
Result<AgentConfig> AgentConfigFromFiles(std::string_view url, std::string_view cert_path, std::string_view key_path,
                                         std::string_view ca_path) {
  AgentConfig c;
  c.url = std::string(url);
  if (!cert_path.empty()) {
    auto t = ReadFile(cert_path);
    if (!t) return Wrap(t.error(), "storage: agent client cert");
    c.client_cert = std::move(*t);
  }
  if (!key_path.empty()) {
    auto t = ReadFile(key_path);
    if (!t) return Wrap(t.error(), "storage: agent client key");
    c.client_key = std::move(*t);
  }
  if (!ca_path.empty()) {
    auto t = ReadFile(ca_path);
    if (!t) return Wrap(t.error(), "storage: agent CA cert");
    c.ca_cert = std::move(*t);
  }
  return c;
}

Result<std::shared_ptr<CurlClient>> NewMTLSClient(const AgentConfig& cfg) {
  CurlOptions o;
  o.tls13 = true;
  o.header_timeout = std::chrono::seconds(30);
  o.max_idle = 16;
  if (!cfg.ca_cert.empty()) {
    o.use_ca = true;
    o.ca_pem = cfg.ca_cert;
  }
  if (!cfg.client_cert.empty() && !cfg.client_key.empty()) {
    // Checking the pair now reports a bad one while the backend is being built, rather than on its
    // first request.
    if (auto st = mtls::CheckKeyPair(cfg.client_cert, cfg.client_key); !st) {
      return Wrap(st.error(), "storage: agent client keypair");
    }
    o.cert_pem = cfg.client_cert;
    o.key_pem = cfg.client_key;
  }
  return std::make_shared<CurlClient>(std::move(o));
}

// The URL is parsed before the client is built, so a bad address is reported ahead of any
// certificate problem.
Result<BackendPtr> NewAgent(const AgentConfig& cfg) {
  auto u = ParseBaseURL(cfg.url);
  if (!u) return Wrap(u.error(), "storage: agent node url");
  VOSTREL_ASSIGN(auto client, NewMTLSClient(cfg));
  return BackendPtr(std::make_shared<NodeBackend>("agent", "obj", "list", std::move(*u), "", std::move(client)));
}

Result<BackendPtr> NewScopedClient(std::string_view base_url, std::string_view token) {
  return NewScopedClientCA(base_url, token, "");
}

Result<BackendPtr> NewScopedClientCA(std::string_view base_url, std::string_view token, std::string_view ca_pem) {
  auto u = ParseBaseURL(base_url);
  if (!u) return Wrap(u.error(), "storage: scoped base url");
  // The token is this variant's only credential, so an empty one is refused here; the request
  // builder would otherwise just omit the header.
  if (token.empty()) return Fail("storage: scoped client requires a token");
  CurlOptions o;
  o.tls13 = true;
  o.header_timeout = std::chrono::seconds(30);
  o.max_idle = 16;
  // An empty CA text leaves the client's default trust settings in place, which is what
  // NewScopedClient relies on.
  if (!ca_pem.empty()) {
    o.use_ca = true;
    o.ca_pem = std::string(ca_pem);
  }
  auto b = std::make_shared<NodeBackend>("scoped", "s", "slist", std::move(*u), std::string(token),
                                         std::make_shared<CurlClient>(std::move(o)));
  // Set before the backend is handed out, so listing sends the base URL's query parameters just as
  // the object requests do.
  b->keep_query = true;
  return BackendPtr(b);
}

}  // namespace vostrel::storage
