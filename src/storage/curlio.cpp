/*
 * Turns libcurl's callback transfers into a stream the caller pulls from. Open takes a multi
 * handle from the pool, sets up an easy handle and steps the transfer until the final headers are
 * in; Read then steps it further whenever the buffer is empty. The transfer moves only during
 * those calls, where OnHeader, OnWrite and OnRead run on the caller's thread and exchange data
 * with Read and Open through State. Closing or destroying the response hands the multi handle back
 * for the next request.
 */
#include "storage/curlio.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace vostrel::storage {

// The idle list is last in, first out, so the most recently used handle, with the connections it
// still holds, goes out first. Creating and destroying a surplus handle happens without a limit on
// handles in use: max_idle bounds just those kept.
struct CurlClient::Pool {
  std::mutex mu;
  std::vector<CURLM*> idle;
  size_t max_idle = 16;
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  CURLM* take() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    std::lock_guard<std::mutex> g(mu);
    if (idle.size() < max_idle) {
      idle.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }
};

// Callbacks hold a raw pointer to this object and curl writes into errbuf, so it must keep its
// address while easy exists; CurlResponse therefore holds it by unique_ptr. The shared pool
// pointer lets a response outlive its client.
struct CurlResponse::State {
  std::shared_ptr<CurlClient::Pool> pool;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;
  Context ctx = Context::Background();
  Reader* body = nullptr;
  std::string body_error;
  bool upload_done = false;
  std::chrono::steady_clock::time_point sent_at;
  // Response.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  std::string buf;
  size_t pos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~State() { finish(); }

  // The order matters: easy leaves multi before it is destroyed, the header list is freed after
  // the easy handle that refers to it, and multi goes to the pool last, with no transfer attached.
  // Each pointer is nulled, so Close followed by the destructor is harmless. buf is kept, and Read
  // can still hand out what it holds.
  void finish() {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (hdrs) {
      curl_slist_free_all(hdrs);
      hdrs = nullptr;
    }
    if (multi) {
      pool->give(multi);
      multi = nullptr;
    }
  }

  Error transport() const {
    // A failed body read makes curl report just an aborted callback, so the reader's own message
    // takes precedence.
    if (!body_error.empty()) return Error(body_error);
    std::string m = errbuf[0] ? errbuf : curl_easy_strerror(result);
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    return Error(m);
  }

  // One round of work; false with an error set when the context ended.
  Status step(bool headers_phase, std::chrono::milliseconds header_timeout) {
    // Ok means the round ended, not that data arrived; callers loop and look at done, headers_done
    // and buf again.
    if (ctx.Done()) return Fail(ctx.ErrOr());
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Fail(Error(curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
    if (done || (headers_phase && headers_done) || (!headers_phase && pos < buf.size())) return Ok();
    // The clock runs from the end of the request body, so a slow upload isn't taken for a silent
    // server.
    if (headers_phase && upload_done && std::chrono::steady_clock::now() - sent_at > header_timeout) {
      return Fail(Error("timeout awaiting response headers"));
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
    // Waits at most 100 ms so that a cancelled context is noticed soon: with 250 ms remaining it
    // polls for 100, with 30 ms for 30, and an expired deadline gives 0.
    int ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 100));
    curl_multi_poll(multi, nullptr, 0, ms, nullptr);
    return Ok();
  }
};

namespace {

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<CurlResponse::State*>(ud);
  std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts a new header block, so fields of an interim 1xx answer don't mix
    // with the final ones. For "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9
    // give 200.
    s->headers.clear();
    size_t sp = line.find(' ');
    s->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::string_view t = line;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (t.empty()) {
    // The blank line after a 1xx block doesn't count: Open keeps waiting for the final status.
    if (s->status >= 200) s->headers_done = true;
    return size * n;
  }
  size_t c = t.find(':');
  if (c != std::string_view::npos) {
    std::string_view v = TrimOws(t.substr(c + 1));
    s->headers.emplace_back(std::string(t.substr(0, c)), std::string(v));
  }
  return size * n;
}

size_t OnWrite(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<CurlResponse::State*>(ud);
  // Backpressure: with 1 MiB or more unread, the chunk is refused. Curl keeps it and delivers it
  // again after the pause is lifted, so nothing may be appended here.
  if (s->buf.size() - s->pos >= (1u << 20)) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Storage is reclaimed when the reader has caught up, which avoids shifting unread bytes.
  if (s->pos > 0 && s->pos == s->buf.size()) {
    s->buf.clear();
    s->pos = 0;
  }
  s->buf.append(p, size * n);
  return size * n;
}

size_t OnRead(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<CurlResponse::State*>(ud);
  if (!s->body) {
    s->upload_done = true;
    s->sent_at = std::chrono::steady_clock::now();
    return 0;
  }
  auto r = s->body->Read(p, size * n);
  if (!r) {
    s->body_error = r.error().message();
    return CURL_READFUNC_ABORT;
  }
  // Zero bytes tell curl that the body has ended, and also start the wait for response headers.
  if (*r == 0) {
    s->upload_done = true;
    s->sent_at = std::chrono::steady_clock::now();
  }
  return *r;
}

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void SetBlob(CURL* e, CURLoption opt, const std::string& pem) {
  curl_blob b;
  b.data = const_cast<char*>(pem.data());
  b.len = pem.size();
  // With the copy flag curl keeps its own bytes, so pem need not outlive this call.
  b.flags = CURL_BLOB_COPY;
  curl_easy_setopt(e, opt, &b);
}

}  // namespace

std::string EscapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up valid for isalnum and the table index. A space,
  // 0x20, becomes "%20", and a slash becomes "%2F", so it can't split the segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

CurlClient::CurlClient(CurlOptions o) : opts_(std::move(o)), pool_(std::make_shared<Pool>()) {
  // The function-local static runs curl's global setup once, even when several threads build their
  // first client together.
  static GlobalInit init;
  pool_->max_idle = opts_.max_idle;
}
CurlClient::~CurlClient() = default;

CurlResponse::~CurlResponse() = default;

std::string CurlResponse::Header(std::string_view name) const {
  for (auto& [k, v] : st->headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                              [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return "";
}

bool CurlResponse::HasHeader(std::string_view name) const {
  for (auto& [k, v] : st->headers) {
    if (strncasecmp(k.c_str(), std::string(name).c_str(), std::max(k.size(), name.size())) == 0) return true;
  }
  return false;
}

Result<size_t> CurlResponse::Read(char* out, size_t n) {
  if (!st || !st->easy) {
    // After Close, bytes already buffered are still delivered, then the stream reads as ended.
    if (st && st->pos < st->buf.size()) {
      size_t k = std::min(n, st->buf.size() - st->pos);
      std::memcpy(out, st->buf.data() + st->pos, k);
      st->pos += k;
      return k;
    }
    return size_t{0};
  }
  for (;;) {
    if (st->pos < st->buf.size()) {
      size_t k = std::min(n, st->buf.size() - st->pos);
      std::memcpy(out, st->buf.data() + st->pos, k);
      st->pos += k;
      // Resumes below 512 KiB unread, half the pause mark, so the transfer doesn't flip between
      // states on every small read. The flag is cleared first because unpausing can run OnWrite at
      // once, which may set it again.
      if (st->paused && st->buf.size() - st->pos < (1u << 19)) {
        st->paused = false;
        curl_easy_pause(st->easy, CURLPAUSE_CONT);
      }
      return k;
    }
    if (st->done) {
      // A transfer error surfaces after the bytes that arrived before it have been read.
      if (st->result != CURLE_OK) return Fail(st->transport());
      return size_t{0};
    }
    if (st->paused) {
      st->paused = false;
      curl_easy_pause(st->easy, CURLPAUSE_CONT);
    }
    VOSTREL_TRY(st->step(false, std::chrono::milliseconds(0)));
  }
}

Status CurlResponse::Close() {
  if (st) st->finish();
  return Ok();
}

Result<std::unique_ptr<CurlResponse>> CurlClient::Open(const Context& ctx, const CurlRequest& req) {
  auto resp = std::make_unique<CurlResponse>();
  resp->st = std::make_unique<CurlResponse::State>();
  auto& s = *resp->st;
  s.pool = pool_;
  s.ctx = ctx;
  s.multi = pool_->take();
  s.easy = curl_easy_init();
  if (!s.multi || !s.easy) return Fail("curl: cannot make a handle");
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for timeouts, which doesn't suit a process with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // send the path we built, unaltered
  if (opts_.tls13) curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  if (opts_.use_ca) SetBlob(e, CURLOPT_CAINFO_BLOB, opts_.ca_pem);
  if (!opts_.cert_pem.empty() && !opts_.key_pem.empty()) {
    SetBlob(e, CURLOPT_SSLCERT_BLOB, opts_.cert_pem);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    SetBlob(e, CURLOPT_SSLKEY_BLOB, opts_.key_pem);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  bool has_body = req.body != nullptr;
  // Object reads are the large answers: 16 KiB a receive (curl's default)
  // cost a receive and a poll per 16 KiB of a download through an edge.
  if (req.method == "GET") curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &s);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    // UPLOAD implies PUT; a custom request changes the method word and leaves the upload handling
    // as it is.
    if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // The body is borrowed. A server may answer before the upload ends, and Read then continues it,
  // so the reader must live until the response is finished or closed.
  s.body = req.body;
  if (!has_body) {
    s.upload_done = true;
    s.sent_at = std::chrono::steady_clock::now();
  }
  // A name with nothing after the colon removes curl's own header: no Expect, hence no wait for a
  // 100 answer, and no default Accept.
  s.hdrs = curl_slist_append(s.hdrs, "Expect:");
  s.hdrs = curl_slist_append(s.hdrs, "Accept:");
  if (has_body && req.body_size < 0) s.hdrs = curl_slist_append(s.hdrs, "Transfer-Encoding: chunked");
  for (auto& [k, v] : req.headers) {
    // Curl drops a header written as "Name:", so an empty value is passed as "Name;", which sends
    // the name with no value.
    std::string line = k + (v.empty() ? ";" : ": " + v);
    s.hdrs = curl_slist_append(s.hdrs, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.hdrs);
  curl_multi_add_handle(s.multi, e);
  while (!s.headers_done && !s.done) {
    VOSTREL_TRY(s.step(true, opts_.header_timeout));
  }
  if (s.done && !s.headers_done) {
    // A transfer can end cleanly without the blank line having been seen; a final status is then
    // enough for a response.
    if (s.result == CURLE_OK && s.status >= 200) {
      s.headers_done = true;
    } else {
      return Fail(s.transport());
    }
  }
  if (s.done && s.result != CURLE_OK && s.buf.empty()) {
    // Headers arrived but the transfer failed: report it on the first read.
  }
  resp->status = s.status;
  return resp;
}

}  // namespace vostrel::storage
