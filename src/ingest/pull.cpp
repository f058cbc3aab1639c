// Pulls from a link or a public Google Drive file, streamed into ingest.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "httpc/httpc.h"
#include "ingest/ingest.h"
#include "safehttp/safehttp.h"
#include "wire/url.h"

namespace vostrel::ingest {

namespace {

constexpr const char* kDriveHost = "drive.google.com";
constexpr const char* kDocsHost = "docs.google.com";
constexpr const char* kDriveDownload = "https://drive.google.com/uc";
constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; Vostrel/1.0)";
constexpr const char* kNotShared =
    "gdrive: Drive file is not publicly shared or requires sign-in - set sharing to 'Anyone with the link'";

// The pattern is a function-local static, compiled on the first call and shared by later ones; the
// same holds for the three below. A path with "/file/d/abc_1/view" captures "abc_1".
const RE2& ReFileId() {
  static const RE2 kRe("/file/d/([a-zA-Z0-9_-]+)");
  return kRe;
}
const RE2& ReConfirm() {
  static const RE2 kRe("[?&]confirm=([0-9A-Za-z_-]+)");
  return kRe;
}
const RE2& ReUuidField() {
  static const RE2 kRe("name=\"uuid\"\\s+value=\"([^\"]+)\"");
  return kRe;
}
// Any run of letters, digits, "_" or "-" may follow the name, so "download_warning_12=AbC"
// captures "AbC".
const RE2& ReWarning() {
  static const RE2 kRe("download_warning[_A-Za-z0-9-]*=([A-Za-z0-9_-]+)");
  return kRe;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// strchr also matches the string's closing NUL, but a NUL byte is already refused by the range
// test before it.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c)) return false;
  return true;
}

// A media type "type/subtype; k=v; ..." (or a disposition "attachment; ...")
// read leniently: names lower-cased, quoted values unquoted, "filename*" decoded.
struct MediaType {
  // Stays false when parsing stops early; type and the parameters read up to that point may be
  // filled all the same, so callers test ok first.
  bool ok = false;
  std::string type;
  std::map<std::string, std::string> params;
};

// Works through v one parameter at a time, with rest as the unread part. For attachment;
// filename="a\"b.mkv" the type is "attachment" and params["filename"] is a"b.mkv. Empty input is
// not ok, while a trailing ";" is accepted.
MediaType ParseMediaType(std::string_view v) {
  MediaType m;
  auto semi = v.find(';');
  std::string_view t = TrimSpace(v.substr(0, semi));
  auto slash = t.find('/');
  // A value without a slash is a disposition such as "attachment" and must be one token; with a
  // slash, both halves must be tokens.
  if (slash == std::string_view::npos) {
    if (!IsToken(t)) return m;
  } else if (!IsToken(t.substr(0, slash)) || !IsToken(t.substr(slash + 1))) {
    return m;
  }
  m.type = Lower(t);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (!rest.empty()) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return m;
    std::string key = Lower(TrimSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = TrimSpace(rest);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      // The closing quote never came: the result is returned with ok still false.
      if (i >= rest.size()) return m;
      rest.remove_prefix(i + 1);
      auto next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      auto next = rest.find(';');
      val = std::string(TrimSpace(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    // An extended value is stored under the plain name: filename*=UTF-8''a%20b.mkv becomes
    // params["filename"] = "a b.mkv". The charset is skipped, not applied. When both forms are
    // sent, the later one in the header wins.
    if (key.size() > 1 && key.back() == '*') {
      // charset'language'percent-encoded
      key.pop_back();
      auto q1 = val.find('\'');
      auto q2 = q1 == std::string::npos ? std::string::npos : val.find('\'', q1 + 1);
      // A malformed extended value drops this parameter only. rest has already moved past it, so
      // the loop still advances.
      if (q2 == std::string::npos) continue;
      auto dec = wire::PathUnescape(val.substr(q2 + 1));
      if (!dec) continue;
      val = *dec;
    }
    m.params[key] = val;
  }
  m.ok = true;
  return m;
}

// The body of an answer, read by the caller while a thread of its own runs
// the transfer; that thread waits while 8 MiB are unread.
class StreamedBody : public storage::Reader {
 public:
  // The thread keeps this and a reference to client, so the client must outlive the body. It is
  // started in the constructor's body, when the mutex and the queue, declared after th_, already
  // exist.
  StreamedBody(const httpc::Client& client, const Context& parent, httpc::Request req) {
    auto [ctx, cancel] = parent.WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
    th_ = std::thread([this, &client, req = std::move(req)] {
      auto r = client.Stream(
          ctx_, req,
          [this](const httpc::Response& h) {
            std::lock_guard lk(mu_);
            head_ = h;
            have_head_ = true;
            cv_.notify_all();
            return true;
          },
          [this](std::string_view chunk) {
            std::unique_lock lk(mu_);
            // Room is tested before the chunk is added, so the queue can pass 8 MiB by one chunk.
            // Blocking here is what holds the sender back when storage is slower than the network.
            cv_.wait(lk, [&] { return closed_ || buffered_ < (8u << 20); });
            if (closed_) return false;
            chunks_.emplace_back(chunk);
            buffered_ += chunk.size();
            cv_.notify_all();
            return true;
          });
      // The outcome and done_ are set under one lock, so a waiter that sees done_ also sees err_
      // or the head. A transfer that ended well without calling the head callback supplies its
      // head from the returned response.
      std::lock_guard lk(mu_);
      if (!r) {
        err_ = r.error();
      } else if (!have_head_) {
        head_ = *r;
        have_head_ = true;
      }
      done_ = true;
      cv_.notify_all();
    });
  }
  // The order matters: closed_ frees a thread waiting for room, cancel_ stops one waiting on the
  // network, and the join comes before any member the thread uses is destroyed.
  ~StreamedBody() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    cancel_();
    th_.join();
  }

  // The answer's head, or the transfer's error when none came.
  Result<httpc::Response> Head() {
    // Blocks until the head arrives or the transfer ends. An error after the head is not reported
    // here but by Read.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return have_head_ || done_; });
    if (!have_head_) return Fail(err_ ? *err_ : Error("no answer"));
    return head_;
  }

  // Queued chunks are handed out before an error is reported, and 0 means the transfer ended well.
  // One call takes from a single chunk, so it may return less than n with more to come.
  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !chunks_.empty() || done_; });
    if (chunks_.empty()) {
      if (err_) return Fail(*err_);
      return size_t{0};
    }
    auto& front = chunks_.front();
    size_t k = std::min(n, front.size() - pos_);
    std::memcpy(buf, front.data() + pos_, k);
    pos_ += k;
    if (pos_ == front.size()) {
      // Room is given back only once a whole chunk is used up: a 64 KiB chunk read through a 16
      // KiB buffer lowers buffered_ on the fourth read, which wakes the transfer thread.
      buffered_ -= front.size();
      chunks_.pop_front();
      pos_ = 0;
      cv_.notify_all();
    }
    return k;
  }

 private:
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::thread th_;
  std::mutex mu_;
  // Serves waits in both directions, for data and for room; each waiter tests its own condition
  // again after waking.
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t pos_ = 0;
  size_t buffered_ = 0;
  bool have_head_ = false, done_ = false, closed_ = false;
  httpc::Response head_;
  std::optional<Error> err_;
};

// Reads at most limit bytes of another reader, then reports the end.
class LimitReader : public storage::Reader {
 public:
  LimitReader(storage::Reader& in, int64_t limit) : in_(in), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    // With 100 bytes left and a 16384-byte buffer, only 100 are asked for, so left_ cannot fall
    // below zero.
    if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
    auto r = in_.Read(buf, n);
    if (r) left_ -= static_cast<int64_t>(*r);
    return r;
  }

 private:
  storage::Reader& in_;
  int64_t left_;
};

// Gives -1 for a missing, negative, overflowing or partly numeric value such as "12ab".
// IngestReader takes that as an unknown size and counts the quota while the bytes arrive.
int64_t ContentLength(const httpc::Response& h) {
  std::string v = h.headers.Get("Content-Length");
  if (v.empty()) return -1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

std::string HostOf(std::string_view link) {
  auto s = link.find("://");
  if (s == std::string_view::npos) return "";
  std::string_view rest = link.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is taken up to "]" rather than up to the
  // first ":".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return Lower(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return Lower(rest.substr(0, rest.find(':')));
}

// The first parameter with the name wins, even when its value is empty or cannot be decoded; both
// of those give "".
std::string QueryValue(std::string_view link, std::string_view name) {
  auto q = link.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view qs = link.substr(q + 1);
  qs = qs.substr(0, qs.find('#'));
  while (!qs.empty()) {
    auto amp = qs.find('&');
    std::string_view kv = qs.substr(0, amp);
    auto eq = kv.find('=');
    auto k = wire::QueryUnescape(kv.substr(0, eq));
    if (k && *k == name) {
      auto v = wire::QueryUnescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
      return v ? *v : "";
    }
    if (amp == std::string_view::npos) break;
    qs.remove_prefix(amp + 1);
  }
  return "";
}

// Keeps the name=value part of each cookie and drops its attributes: "a=1; Path=/" and "b=2;
// Secure" become "a=1; b=2".
std::string CookieHeader(const httpc::Response& h) {
  std::string out;
  for (const auto& sc : h.headers.Values("Set-Cookie")) {
    std::string_view nv = TrimSpace(std::string_view(sc).substr(0, sc.find(';')));
    if (nv.empty() || nv.front() == '=' || nv.find('=') == std::string_view::npos) continue;
    if (!out.empty()) out.append("; ");
    out.append(nv);
  }
  return out;
}

}  // namespace

// The constructor calls this with defaults, so client_ is set from the start. A running
// StreamedBody refers to the client replaced here, so options must be set before pulls begin.
Service& Service::WithPullOptions(PullOptions o) {
  pull_opts_ = std::move(o);
  if (pull_opts_.drive_download_url.empty()) pull_opts_.drive_download_url = kDriveDownload;
  if (pull_opts_.blocked) client_ = safehttp::NewClientWith(pull_opts_.timeout, pull_opts_.blocked);
  else client_ = safehttp::NewClient(pull_opts_.timeout);
  return *this;
}

bool IsHtmlContentType(std::string_view ct) {
  auto m = ParseMediaType(ct);
  if (m.ok && m.type.find('/') != std::string::npos) return m.type == "text/html";
  // Reached when the header does not parse: "text/html; charset" has a parameter without "=", yet
  // still counts as HTML by its prefix.
  return Lower(ct).rfind("text/html", 0) == 0;
}

// A confirm value in a link is preferred to the hidden uuid field; PullFromDrive sends either one
// back as confirm.
std::string ExtractConfirmToken(std::string_view page) {
  std::string tok;
  if (RE2::PartialMatch(page, ReConfirm(), &tok) && !tok.empty()) return tok;
  tok.clear();
  if (RE2::PartialMatch(page, ReUuidField(), &tok) && !tok.empty()) return tok;
  return "";
}

std::string ExtractDownloadWarningCookie(std::string_view page) {
  std::string v;
  if (RE2::PartialMatch(page, ReWarning(), &v)) return v;
  return "";
}

// The file name's extension is preferred, with its case kept: "clip.MKV" gives ".MKV". Without a
// usable one the media type decides, and a type outside the table, such as
// "application/octet-stream", gives ".mp4".
std::string ExtFromHeaders(std::string_view cd, std::string_view ct) {
  if (!cd.empty()) {
    auto m = ParseMediaType(cd);
    auto it = m.params.find("filename");
    if (m.ok && it != m.params.end()) {
      const std::string& fn = it->second;
      auto dot = fn.rfind('.');
      if (dot != std::string::npos) {
        std::string ext = fn.substr(dot);
        // The extension becomes part of the storage key, so separators and control characters rule
        // it out.
        bool ok = ext.find('/') == std::string::npos && ext.find('\\') == std::string::npos;
        for (unsigned char c : ext) ok = ok && c >= 0x20 && c != 0x7f;
        if (ok) return ext;
      }
    }
  }
  static const std::map<std::string, std::string> kTable = {
      {"video/mkv", ".mkv"},   {"video/x-matroska", ".mkv"}, {"video/ogg", ".ogv"},       {"video/3gpp", ".3gp"},
      {"video/mpeg", ".mpeg"}, {"video/webm", ".webm"},      {"video/quicktime", ".mov"}, {"video/x-msvideo", ".avi"},
  };
  auto m = ParseMediaType(ct);
  if (m.ok) {
    auto it = kTable.find(m.type);
    if (it != kTable.end()) return it->second;
  }
  return ".mp4";
}

std::string DriveFileID(std::string_view link) {
  auto scheme = link.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string host = HostOf(link);
  if (host != kDriveHost && host != kDocsHost) return "";
  std::string_view path = link.substr(0, link.find_first_of("?#", scheme + 3));
  std::string id;
  if (RE2::PartialMatch(path, ReFileId(), &id) && !id.empty()) return id;
  return QueryValue(link, "id");
}

bool IsDriveURL(std::string_view link) { return !DriveFileID(link).empty(); }

PullResult Service::PullFromDrive(const Context& ctx, const std::string& name, const std::string& link,
                                  const Uuid& tenant) {
  std::string id = DriveFileID(link);
  if (id.empty()) return {Uuid{}, Fail("ingest: not a Google Drive link")};
  auto a = CreateAsset(ctx, name, tenant);
  if (!a) return {Uuid{}, Fail(a.error())};
  const Uuid asset = a->id;
  // The asset exists from here on, so every later return carries its id, failed or not.
  if (auto st = SetStatus(ctx, tenant, asset, "pulling", ""); !st) return {asset, st};

  // An id taken from the query may hold any characters, so it is escaped like the token.
  auto endpoint = [&](const std::string& confirm) {
    return pull_opts_.drive_download_url + "?confirm=" + wire::QueryEscape(confirm) +
           "&export=download&id=" + wire::QueryEscape(id);
  };
  // Writes the failure to the asset's row as well as returning it. It serves the steps before
  // IngestReader, which records its own failures.
  auto failed = [&](Error e) -> PullResult { return {asset, Fail(fail(ctx, e.wrap("ingest"), tenant, asset))}; };
  httpc::Request req;
  req.url = endpoint("t");
  req.headers.Set("User-Agent", kUserAgent);
  auto body = std::make_unique<StreamedBody>(*client_, ctx, req);
  auto head = body->Head();
  if (!head) return failed(head.error().wrap("gdrive: fetch"));
  if (head->status != 200) return failed(Error("gdrive: remote returned HTTP " + std::to_string(head->status)));
  if (IsHtmlContentType(head->headers.Get("Content-Type"))) {
    // The interstitial page of a large file: confirm and ask again.
    LimitReader lim(*body, 262144);
    std::string page;
    char buf[16384];
    // Ends with the page or at 262144 bytes, so an endless HTML answer cannot fill memory.
    for (;;) {
      auto n = lim.Read(buf, sizeof buf);
      if (!n) return failed(n.error().wrap("gdrive: read interstitial"));
      if (*n == 0) break;
      page.append(buf, *n);
    }
    std::string cookies = CookieHeader(*head);
    // Stops and joins the first transfer before the second starts. lim refers to this body and
    // must not be read afterwards; head and page are copies and stay valid.
    body.reset();
    std::string token = ExtractConfirmToken(page);
    if (token.empty()) return failed(Error(kNotShared));
    httpc::Request retry;
    retry.url = endpoint(token);
    retry.headers.Set("User-Agent", kUserAgent);
    std::string warn = ExtractDownloadWarningCookie(page);
    if (!warn.empty()) {
      if (!cookies.empty()) cookies.append("; ");
      cookies.append("download_warning=" + warn);
    }
    if (!cookies.empty()) retry.headers.Set("Cookie", cookies);
    body = std::make_unique<StreamedBody>(*client_, ctx, retry);
    head = body->Head();
    if (!head) return failed(head.error().wrap("gdrive: retry fetch"));
    if (head->status != 200) return failed(Error("gdrive: retry returned HTTP " + std::to_string(head->status)));
    // HTML again means the token did not lead to the file; there is no third request.
    if (IsHtmlContentType(head->headers.Get("Content-Type"))) return failed(Error(kNotShared));
  }
  std::string ext = ExtFromHeaders(head->headers.Get("Content-Disposition"), head->headers.Get("Content-Type"));
  LimitReader lim(*body, kMaxSourceBytes);
  auto st = IngestReader(ctx, lim, ContentLength(*head), ext, tenant, asset);
  return {asset, st};
}

PullResult Service::PullFromURL(const Context& ctx, const std::string& name, const std::string& link,
                                const Uuid& tenant) {
  // Checked before CreateAsset, so a refused link leaves no asset behind.
  if (auto st = safehttp::ValidateURL(link); !st) return {Uuid{}, Wrap(st.error(), "ingest")};
  auto a = CreateAsset(ctx, name, tenant);
  if (!a) return {Uuid{}, Fail(a.error())};
  const Uuid asset = a->id;
  if (auto st = SetStatus(ctx, tenant, asset, "pulling", ""); !st) return {asset, st};
  httpc::Request req;
  req.url = link;
  StreamedBody body(*client_, ctx, req);
  auto head = body.Head();
  if (!head) {
    // The transport's message names the link: its credentials stay out of the stored error.
    std::string msg = head.error().message();
    const std::string shown = RedactUrl(link);
    // p moves past the inserted text. A link with nothing to redact is replaced by itself and
    // would otherwise be found again without end.
    for (size_t p = 0; (p = msg.find(link, p)) != std::string::npos; p += shown.size())
      msg.replace(p, link.size(), shown);
    // The message is rebuilt, so the kind is carried over for callers that test it.
    Error e = Error(msg, head.error().kind()).wrap("ingest: pull");
    return {asset, Fail(fail(ctx, e, tenant, asset))};
  }
  if (head->status != 200)
    return {asset, Fail(fail(ctx, Error("ingest: pull status " + std::to_string(head->status)), tenant, asset))};
  LimitReader lim(body, kMaxSourceBytes);
  // The extension comes from the requested link, not from the answer's headers: "/clip.mov?sig=1"
  // gives ".mov".
  auto st = IngestReader(ctx, lim, ContentLength(*head), UrlExt(link), tenant, asset);
  return {asset, st};
}

}  // namespace vostrel::ingest
