/*
 * Turns a handler's result into header edits, one status and body bytes on a ResponseWriter. The
 * helpers change the header map first, then call WriteHeader, then Write, because header changes
 * after the status have no effect. SendFile builds on the virtual Write, so a writer without its
 * own file path still gets one. Recorder keeps the same order in memory and freezes the headers
 * once a status is chosen.
 */
#include "http/response.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/cookie.h"
#include "http/status.h"

namespace vostrel::http {

Status ResponseWriter::SendFile(int fd, int64_t offset, int64_t len) {
  std::string buf(std::min<int64_t>(len, 64 * 1024), '\0');
  while (len > 0) {
    // pread takes an explicit offset, so the descriptor's own file position stays put. A short
    // read is fine: offset and len move by what was actually read.
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(len, buf.size())), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("http: read file: ") + std::strerror(errno));
    }
    // The file ended before len bytes were sent, so the promised length cannot be met.
    if (n == 0) return Fail("http: read file: unexpected end of file");
    VOSTREL_TRY(Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    offset += n;
    len -= n;
  }
  return Ok();
}

Handler Chain(Handler h, const std::vector<Middleware>& ms) {
  // Wrapping starts from the last entry: {A, B} around h gives A(B(h)), so A runs first.
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void Error(ResponseWriter& w, std::string_view msg, int code) {
  auto& h = w.Header();
  // A length set earlier described another body, not this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(msg);
  body.push_back('\n');
  (void)w.Write(body);  // a failed write: the client is gone, nobody to tell
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

namespace {
std::string HtmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '&':
        o += "&amp;";
        break;
      case '"':
        o += "&#34;";
        break;
      case '\'':
        o += "&#39;";
        break;
      default:
        o.push_back(c);
    }
  }
  return o;
}
}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  std::string loc(url);
  bool has_scheme = false;
  // A colon before any slash marks a scheme: "mailto:x" has one, "a/b:c" does not.
  if (size_t c = loc.find(':'); c != std::string::npos && loc.find('/') > c) has_scheme = true;
  if (!has_scheme && !loc.empty() && loc[0] != '/') {
    // Relative to the directory of the request path.
    std::string dir = r.Path();
    size_t s = dir.rfind('/');
    dir = s == std::string::npos ? "/" : dir.substr(0, s + 1);
    std::string q;
    // The query is set aside so CleanPath sees only the path. From "/a/b", "c/?x=1" becomes
    // "/a/c/?x=1".
    if (size_t qp = loc.find('?'); qp != std::string::npos) {
      q = loc.substr(qp);
      loc.resize(qp);
    }
    bool trailing = !loc.empty() && loc.back() == '/';
    loc = CleanPath(dir + loc);
    if (trailing && loc.back() != '/') loc.push_back('/');
    loc += q;
  }
  auto& h = w.Header();
  // Read before the header is changed below; a caller who set a type supplies its own body, so no
  // link is written.
  bool had_type = h.Has("Content-Type");
  h.Set("Location", loc);
  if (!had_type && (r.Method() == "GET" || r.Method() == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && r.Method() == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(loc) + "\">" + std::string(StatusText(code)) + "</a>.\n\n";
    (void)w.Write(body);  // a failed write: the client is gone, nobody to tell
  }
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

void Recorder::WriteHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  code_ = status;
  // Later edits to header_ do not reach this copy.
  sent_header = header_;
}

Status Recorder::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  body.append(data);
  return Ok();
}

Status Recorder::Flush() {
  if (!wrote_) WriteHeader(200);
  flushed = true;
  return Ok();
}

}  // namespace vostrel::http
