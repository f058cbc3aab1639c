/*
 * Runs HTTP requests on libcurl easy handles, which a pool keeps for reuse. Stream calls once for
 * each hop and follows redirects itself, so the redirect callback sees each target before it is
 * fetched. Within once, a Transfer on the stack links the libcurl callbacks to the request, the
 * response and the caller's head and sink functions. A callback can stop libcurl only by making it
 * fail, so it first records the reason in the Transfer, and once reads those flags afterwards to
 * tell a wanted stop from an error.
 */
#include "httpc/httpc.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace vostrel::httpc {

namespace {
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// A function-local static is initialised once even when several threads arrive together, which
// keeps the global init from running twice.
const CurlInit& CurlReady() {
  static CurlInit i;
  return i;
}

bool Ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A URL that does not parse gives an empty string. The brackets of an IPv6 literal are removed,
// "[::1]" becoming "::1", the same form in which OnOpen writes addresses for the guard.
std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      out = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  if (out.size() > 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

// State of one hop. The pointers are borrowed from the caller of once or from its frame, so they
// hold only while curl_easy_perform runs. Each redirect gets a fresh Transfer, and with it a new
// start time for the header timeout.
struct Transfer {
  const Context* ctx = nullptr;
  const Options* opts = nullptr;
  std::string host;
  Response* resp = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  const std::function<bool(const Response&)>* head = nullptr;
  const Request* req = nullptr;
  bool skip_body = false;  // a redirect that will be followed
  size_t body_pos = 0;
  bool got_headers = false;
  bool sink_stopped = false;
  bool too_big = false;
  bool header_timed_out = false;
  // Sockets OnOpen went on to create; addresses the guard refused are not counted.
  int attempts = 0;
  std::optional<Error> refused;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// libcurl calls this once per header line, status line and closing blank line included. Returning
// anything but the number of bytes received aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp->headers = Headers();  // a new response (after 100-continue)
    auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the blank is at 8, so the three characters from 9 are the code. Without
    // a blank the status is 0.
    t->resp->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    t->got_headers = true;
    int st = t->resp->status;
    // An interim response is not the answer: head must not see it, and the next status line clears
    // its headers.
    if (st >= 100 && st < 200) return size * n;
    // The same test as in Stream. If the two drifted apart, the body of a followed redirect could
    // reach the caller's sink.
    bool redirect = t->opts->redirect && (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) &&
                    !t->resp->headers.Get("Location").empty();
    if (redirect) {
      t->skip_body = true;
    } else if (t->head && *t->head && !(*t->head)(*t->resp)) {
      t->sink_stopped = true;
      return 0;
    }
    return size * n;
  }
  auto c = line.find(':');
  if (c != std::string_view::npos) {
    auto v = line.substr(c + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t->resp->headers.Add(std::string(line.substr(0, c)), std::string(v));
  }
  return size * n;
}

// With a sink, data is passed on as it arrives, and neither resp->body nor max_body is used.
// Without one, a piece that would take the body past max_body is refused whole: with a limit of
// 100 and 90 held, 10 more bytes fit and 11 abort.
size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->got_headers = true;
  if (t->skip_body) return len;
  if (t->sink && *t->sink) {
    if (!(*t->sink)(std::string_view(data, len))) {
      t->sink_stopped = true;
      return 0;
    }
    return len;
  }
  if (t->resp->body.size() + len > t->opts->max_body) {
    t->too_big = true;
    return 0;
  }
  t->resp->body.append(data, len);
  return len;
}

// Returning 0 tells libcurl that the body has ended. A body_reader takes precedence over req.body,
// and a negative count from it aborts the upload; otherwise body_pos marks how much of the string
// has been handed over.
size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t cap = size * n;
  if (t->req->body_reader) {
    long got = t->req->body_reader(buf, cap);
    if (got < 0) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(got);
  }
  size_t left = t->req->body.size() - t->body_pos;
  size_t k = left < cap ? left : cap;
  std::memcpy(buf, t->req->body.data() + t->body_pos, k);
  t->body_pos += k;
  return k;
}

// libcurl also calls this while no data moves, so a cancelled context ends a stalled transfer. A
// nonzero return aborts. The header timeout counts from the Transfer's creation, so it includes
// name lookup, connecting and sending the request; zero turns it off.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->ctx->Done()) return 1;
  if (!t->got_headers && t->opts->header_timeout.count() > 0 &&
      std::chrono::steady_clock::now() - t->start > t->opts->header_timeout) {
    t->header_timed_out = true;
    return 1;
  }
  return 0;
}

// Runs after name lookup, once for each address libcurl tries, so the guard judges the actual
// numeric address along with the host name. A refusal lets libcurl go on to the next address. The
// first refusal is kept for the error message.
curl_socket_t OnOpen(void* ud, curlsocktype, struct curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->opts->guard) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr, buf, sizeof buf);
    } else if (a->family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr, buf, sizeof buf);
    } else {
      // An address of another family cannot be shown to the guard, so it is refused.
      return CURL_SOCKET_BAD;
    }
    auto st = t->opts->guard(t->host, buf);
    if (!st) {
      if (!t->refused) t->refused = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  t->attempts++;
  return socket(a->family, a->socktype, a->protocol);
}
}  // namespace

// Removes all entries of that name, in any letter case, and appends the new one, which therefore
// moves to the end of the list.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}
// The first match wins. A missing header and an empty one both give "".
std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : items_)
    if (Ieq(k, name)) return v;
  return "";
}
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : items_)
    if (Ieq(k, name)) out.push_back(v);
  return out;
}
void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](auto& kv) { return Ieq(kv.first, name); });
}

// Idle easy handles keep their connections alive between requests.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  ~Pool() {
    for (auto* h : idle) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lk(mu);
      // The last handle returned goes out first, as its connection is the likeliest to be still
      // open. A handle is out of the list while in use, so two threads never share one.
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Clears the options of the last request, whose pointers refer to locals of a finished
        // call, but keeps the open connections.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lk(mu);
    // At most ten idle handles are kept; a further one is closed along with its connections.
    if (idle.size() < 10) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

// a failed init fails every request, which reports it
Client::Client(Options o) : opts_(std::move(o)), pool_(std::make_unique<Pool>()) { (void)CurlReady(); }
Client::~Client() = default;

// Performs exactly one request, without following redirects. From take to give there is no return,
// so the handle goes back on success and on failure.
Result<Response> Client::once(const Context& ctx, const Request& req, const std::function<bool(std::string_view)>* sink,
                              const std::function<bool(const Response&)>* head) const {
  if (ctx.Done()) return Fail(ctx.ErrOr());
  CURL* h = pool_->take();
  if (!h) return Fail("http: client unavailable");
  Response resp;
  Transfer t;
  t.ctx = &ctx;
  t.opts = &opts_;
  t.host = HostOf(req.url);
  t.resp = &resp;
  t.sink = sink;
  t.head = head;
  t.req = &req;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Stream follows redirects, since it must consult the callback and drop credentials between
  // hops.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (opts_.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
  // The shorter of the two limits applies: a 30 s timeout with 5 s left in the context gives 5000
  // ms. The floor of 1 matters because libcurl reads 0 as no limit. A limit of 300 days or more is
  // not set at all.
  auto limit = opts_.timeout.count() > 0 ? std::min(opts_.timeout, remaining) : remaining;
  if (limit < std::chrono::hours(24 * 300))
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Without this libcurl would not call OnProgress, and neither cancellation nor the header
  // timeout would work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpen);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  struct curl_slist* resolve = nullptr;
  for (auto& r : opts_.resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);

  // TLS
  curl_blob ca{}, cert{}, key{};
  if (!opts_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
  if (!opts_.ca_pem.empty()) {
    // NOCOPY makes libcurl read the text in place, so the strings in opts_ must stay unchanged
    // until the transfer ends.
    ca = {const_cast<char*>(opts_.ca_pem.data()), opts_.ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!opts_.cert_file.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, opts_.cert_file.c_str());
  if (!opts_.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, opts_.key_file.c_str());
  if (!opts_.cert_pem.empty()) {
    cert = {const_cast<char*>(opts_.cert_pem.data()), opts_.cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!opts_.key_pem.empty()) {
    key = {const_cast<char*>(opts_.key_pem.data()), opts_.key_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (opts_.tls13_only) curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  if (opts_.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // Method and body
  const bool has_body = !req.body.empty() || req.body_reader;
  // NOBODY also tells libcurl not to wait for a body; setting only the method name to HEAD would
  // leave it waiting for one.
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || has_body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // UPLOAD on its own would send PUT, which is why the method was set by name above. POST, PUT and
  // PATCH take this path even with an empty body, so that a length of 0 is declared.
  if (has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    long long size = req.body_reader ? req.body_size : static_cast<long long>(req.body.size());
    // A negative size means the length is unknown, and it is left unset.
    if (size >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  }
  struct curl_slist* hdrs = nullptr;
  bool has_expect = false;
  for (auto& [k, v] : req.headers.Items()) {
    if (Ieq(k, "Expect")) has_expect = true;
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  // A name with nothing after the colon makes libcurl leave that header out. Dropping Expect
  // avoids the pause for a 100 response before a larger body is sent.
  if (!has_expect) hdrs = curl_slist_append(hdrs, "Expect:");
  if (has_body && req.headers.Get("Content-Type").empty()) hdrs = curl_slist_append(hdrs, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not copy these lists, so they can be freed only after the transfer.
  curl_slist_free_all(hdrs);
  curl_slist_free_all(resolve);
  pool_->give(h);
  resp.status = static_cast<int>(status);
  resp.url = req.url;

  if (rc != CURLE_OK) {
    // The order matters: a stop by head or sink also arrives as a libcurl error, but it is what
    // the caller asked for and counts as success. The recorded causes come next, since libcurl's
    // own message would only say that a callback aborted.
    if (t.sink_stopped) return resp;
    if (ctx.Done()) return Fail(ctx.ErrOr().wrap(req.method + " " + req.url));
    if (t.header_timed_out) return Fail(req.method + " " + req.url + ": timeout awaiting response headers");
    if (t.too_big) return Fail(req.method + " " + req.url + ": response body too large");
    // Reported only if no address got through the guard. Once a socket was opened, the
    // connection's own error says more.
    if (t.refused && t.attempts == 0) return Fail(*t.refused);
    std::string m = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    Error e(req.method + " " + req.url + ": " + m);
    if (rc == CURLE_OPERATION_TIMEDOUT) e.set_kind(&kDeadlineExceeded);
    return Fail(e);
  }
  return resp;
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const { return Stream(ctx, req, {}); }

Result<Response> Client::Stream(const Context& ctx, const Request& req,
                                const std::function<bool(std::string_view)>& sink) const {
  return Stream(ctx, req, {}, sink);
}

Result<Response> Client::Stream(const Context& ctx, const Request& req0,
                                const std::function<bool(const Response&)>& head,
                                const std::function<bool(std::string_view)>& sink) const {
  // A copy, because redirects change the method, headers, body and URL as the loop goes on.
  Request req = req0;
  int requests = 0;
  for (;;) {
    Result<Response> r = once(ctx, req, sink ? &sink : nullptr, head ? &head : nullptr);
    ++requests;
    if (!r) return r;
    int st = r->status;
    std::string loc = r->headers.Get("Location");
    bool redirecting =
        opts_.redirect && (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && !loc.empty();
    if (!redirecting) return r;
    std::string target = ResolveReference(req.url, loc);
    // The callback gets the number of requests made so far, 1 at the first redirect, and can end
    // the chain by returning an error. No other limit on hops is set here.
    VOSTREL_TRY(opts_.redirect(requests, target));
    // A POST answered with 302 becomes a GET without its body, while a PUT answered with 302, or
    // anything answered with 307 or 308, is repeated as it was. HEAD stays HEAD even after 303.
    if (st == 303 || ((st == 301 || st == 302) && req.method == "POST")) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.body_reader = nullptr;
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
    } else if (req.body_reader) {
      return r;  // a streamed body cannot be sent twice
    }
    // Credentials meant for one host are not sent to another. They are removed from the working
    // copy, so a later redirect back to the first host does not restore them.
    if (HostOf(target) != HostOf(req.url)) {
      req.headers.Del("Authorization");
      req.headers.Del("Cookie");
    }
    req.url = target;
  }
}

// Setting a second URL on the same handle resolves it against the first: base path /a/b with
// reference c gives /a/c. If either fails to parse, the reference is returned unchanged.
std::string ResolveReference(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  std::string out = ref;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace vostrel::httpc
