/*
 * Answers requests for content readable at any offset, applying conditional headers and byte
 * ranges. ServeContent sets Last-Modified, lets CheckPreconditions finish with 304 or 412 or pass
 * on a Range header, settles the content type, and has PlanRanges choose between the whole
 * content, parts and 416. The RangePlan then supplies both the declared length and the part
 * framing, so the two agree. An Etag must already be in the answer's header map before
 * ServeContent is called, since the checks read it from there.
 */
#include "http/serve.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "http/header.h"
#include "http/mime.h"

namespace vostrel::http {
namespace {

// A weak tag starts with W rather than a quote, so it fails here even against an identical one.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }
// Drops the weak prefix on both sides, so W/"a" equals "a".
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// kNone means the header is absent or cannot be applied, which lets the caller fall through to the
// next check.
enum class Cond { kNone, kTrue, kFalse };

// HTTP dates carry whole seconds. Without the floor, content changed at 12:00:00.4 would look
// newer than the 12:00:00 the client was given.
std::optional<SysTime> Seconds(std::optional<SysTime> t) {
  if (!t) return t;
  return std::chrono::floor<std::chrono::seconds>(*t);
}

// A missing time, or one at or before the epoch, counts as unknown, and no date comparison is made
// with it.
bool Zero(std::optional<SysTime> t) { return !t || t->time_since_epoch().count() <= 0; }

// Walks the comma-separated list until a tag matches strongly or "*" appears. An item that is not
// a tag ends the scan, and reaching the end without a match is kFalse.
Cond IfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.Header().Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("Etag");
  std::string_view s = im;
  for (;;) {
    s = TrimOws(s);
    if (s.empty()) break;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.front() == '*') return Cond::kTrue;
    auto [tag, rest] = ScanETag(s);
    if (tag.empty()) break;
    if (StrongMatch(tag, etag)) return Cond::kTrue;
    s = rest;
  }
  return Cond::kFalse;
}

Cond IfUnmodifiedSince(const Request& r, std::optional<SysTime> mod) {
  std::string v = r.Header().Get("If-Unmodified-Since");
  if (v.empty() || Zero(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return *Seconds(mod) <= *t ? Cond::kTrue : Cond::kFalse;
}

// Same walk as IfMatch with the results reversed and weak comparison: a match means the client
// already holds this content, so the condition fails.
Cond IfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.Header().Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("Etag");
  std::string_view s = inm;
  for (;;) {
    s = TrimOws(s);
    if (s.empty()) break;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.front() == '*') return Cond::kFalse;
    auto [tag, rest] = ScanETag(s);
    if (tag.empty()) break;
    if (WeakMatch(tag, etag)) return Cond::kFalse;
    s = rest;
  }
  return Cond::kTrue;
}

Cond IfModifiedSince(const Request& r, std::optional<SysTime> mod) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  std::string v = r.Header().Get("If-Modified-Since");
  if (v.empty() || Zero(mod)) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  // kFalse means not modified: equal seconds count as unchanged.
  return *Seconds(mod) <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond IfRange(ResponseWriter& w, const Request& r, std::optional<SysTime> mod) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  std::string ir = r.Header().Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  // Parts of different versions must not be joined, so only a strong match keeps the range. A
  // value that is not a tag is tried as a date below.
  if (!tag.empty()) return StrongMatch(tag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  if (Zero(mod)) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  // Equality, not "no later than": a date other than the current one, even a newer one, drops the
  // range.
  return *Seconds(mod) == *t ? Cond::kTrue : Cond::kFalse;
}

void NotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // With an Etag present the client can revalidate by tag, so the date is left out.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// 30 random bytes become 60 hex digits, which makes a clash with the content practically
// impossible. The static runs sodium_init once, even with concurrent callers.
std::string Boundary() {
  static const int kInit = sodium_init();
  (void)kInit;
  unsigned char b[30];
  randombytes_buf(b, sizeof b);
  return HexLower(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

Status Copy(ResponseWriter& w, const Content& c, int64_t off, int64_t len) {
  // Content with a descriptor goes to the writer, which may avoid the user-space copy; other
  // content is read in chunks of up to 32 KiB.
  if (c.Fd() >= 0) return w.SendFile(c.Fd(), off, len);
  std::string buf(static_cast<size_t>(std::min<int64_t>(len, 32 * 1024)), '\0');
  while (len > 0) {
    VOSTREL_ASSIGN(size_t n, c.ReadAt(buf.data(), static_cast<size_t>(std::min<int64_t>(len, buf.size())), off));
    if (n == 0) return Fail("http: content ended early");
    VOSTREL_TRY(w.Write(std::string_view(buf.data(), n)));
    off += static_cast<int64_t>(n);
    len -= static_cast<int64_t>(n);
  }
  return Ok();
}

}  // namespace

Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  bool no_overlap = false;
  if (!ParseRangeInto(s, size, out, no_overlap)) return Fail("invalid range");
  if (no_overlap) return Fail(vostrel::Error(kRangeNoOverlap.name, &kRangeNoOverlap));
  return out;
}

RangePlan PlanRanges(std::string_view header, int64_t size) {
  RangePlan p;
  bool no_overlap = false;
  if (!ParseRangeInto(header, size, p.ranges, no_overlap)) {
    p.ranges.clear();  // another unit, or not a byte range set: ignored
    return p;
  }
  if (no_overlap) {
    // Empty content has no satisfiable range, so it keeps status 200.
    if (size > 0) p.status = 416;
    return p;
  }
  int64_t sum = 0;
  for (const auto& ra : p.ranges) sum += ra.length;
  // Ranges asking for more than the content holds fall back to the whole: with size 100,
  // "0-99,0-99" sums to 200. The sum is taken before merging, so overlaps count twice.
  if (sum > size || !CoalesceRanges(p.ranges)) p.ranges.clear();
  if (p.ranges.empty()) return p;
  p.status = 206;
  // Ranges merged down to one are sent as a plain 206 without part framing.
  if (p.ranges.size() > 1) p.boundary = Boundary();
  return p;
}

std::string RangePlan::PartHead(size_t i, int64_t size, std::string_view ctype) const {
  // The line break before a later delimiter ends the previous part's data; the first part has
  // nothing to end.
  std::string ph = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
  ph += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
  if (!ctype.empty()) ph += "Content-Type: " + std::string(ctype) + "\r\n";
  ph += "\r\n";
  return ph;
}

int64_t RangePlan::BodyLength(int64_t size, std::string_view ctype) const {
  if (ranges.empty()) return size;
  if (ranges.size() == 1) return ranges[0].length;
  // Measures the very strings ServeContent writes, so size and ctype must be the same in both
  // places or the declared length is wrong.
  int64_t n = static_cast<int64_t>(Tail().size());
  for (size_t i = 0; i < ranges.size(); ++i)
    n += static_cast<int64_t>(PartHead(i, size, ctype).size()) + ranges[i].length;
  return n;
}

std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOws(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // Needs room for both quotes. For W/"a", "b" the result is W/"a" and the rest , "b", both views
  // into the caller's text.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    // Spaces, control characters and DEL are refused inside a tag; bytes from 0x80 up are
    // accepted.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

Preconditions CheckPreconditions(ResponseWriter& w, const Request& r, std::optional<SysTime> mod) {
  Preconditions p;
  Cond c = IfMatch(w, r);
  // The date is consulted only when If-Match is absent, as the tag is more precise.
  if (c == Cond::kNone) c = IfUnmodifiedSince(r, mod);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    p.done = true;
    return p;
  }
  switch (IfNoneMatch(w, r)) {
    case Cond::kFalse:
      // For reads a match means the cached copy is good; for other methods it means the
      // precondition failed.
      if (r.Method() == "GET" || r.Method() == "HEAD") NotModified(w);
      else w.WriteHeader(412);
      p.done = true;
      return p;
    case Cond::kNone:
      if (IfModifiedSince(r, mod) == Cond::kFalse) {
        NotModified(w);
        p.done = true;
        return p;
      }
      break;
    // If-None-Match was given and nothing matched, so If-Modified-Since is not consulted.
    case Cond::kTrue:
      break;
  }
  p.range = r.Header().Get("Range");
  if (!p.range.empty() && IfRange(w, r, mod) == Cond::kFalse) p.range.clear();
  return p;
}

Result<size_t> StringContent::ReadAt(char* buf, size_t n, int64_t off) const {
  // Reading at or past the end yields zero bytes, not an error.
  if (off < 0 || off >= Size()) return size_t{0};
  size_t k = std::min(n, s_.size() - static_cast<size_t>(off));
  std::memcpy(buf, s_.data() + off, k);
  return k;
}

Result<size_t> FileContent::ReadAt(char* buf, size_t n, int64_t off) const {
  for (;;) {
    ssize_t k = ::pread(fd_, buf, n, off);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return Fail(std::string("read: ") + std::strerror(errno));
  }
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::optional<SysTime> modtime,
                  const Content& content) {
  auto& h = w.Header();
  if (!Zero(modtime)) h.Set("Last-Modified", FormatHTTPDate(*modtime));
  auto pre = CheckPreconditions(w, r, modtime);
  if (pre.done) return;
  int64_t size = content.Size();
  std::string ctype;
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(ExtensionOf(name));
    if (ctype.empty()) {
      // The type is guessed from at most the first 512 bytes; reading by offset leaves nothing to
      // rewind.
      char buf[512];
      auto n = content.ReadAt(buf, sizeof buf, 0);
      if (!n) {
        Error(w, "seeker can't seek", 500);
        return;
      }
      ctype = DetectContentType(std::string_view(buf, *n));
    }
    h.Set("Content-Type", ctype);
  } else {
    ctype = h.Get("Content-Type");
  }
  auto plan = PlanRanges(pre.range, size);
  if (plan.status == 416) {
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    h.Del("Content-Type");
    Error(w, std::string(kRangeNoOverlap.name), 416);
    return;
  }
  const auto& ranges = plan.ranges;
  if (ranges.size() == 1) h.Set("Content-Range", ranges[0].ContentRange(size));
  // ctype keeps the content's own type, which each part head repeats.
  if (ranges.size() > 1) h.Set("Content-Type", "multipart/byteranges; boundary=" + plan.boundary);
  h.Set("Accept-Ranges", "bytes");
  // Size counts the bytes of the content as given; when an encoding is declared, no length is set
  // here.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(plan.BodyLength(size, ctype)));
  w.WriteHeader(plan.status);
  if (r.Method() == "HEAD") return;
  if (ranges.empty()) {
    (void)Copy(w, content, 0, size);  // a failed write: the client is gone, nobody to tell
  } else if (ranges.size() == 1) {
    (void)Copy(w, content, ranges[0].start, ranges[0].length);  // a failed write: the client is gone, nobody to tell
  } else {
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The first failure ends the answer, since later parts would land in the wrong place.
      if (!w.Write(plan.PartHead(i, size, ctype))) return;
      if (!Copy(w, content, ranges[i].start, ranges[i].length)) return;
    }
    (void)w.Write(plan.Tail());  // a failed write: the client is gone, nobody to tell
  }
}

}  // namespace vostrel::http
