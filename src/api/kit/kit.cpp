/*
 * Shared helpers for API handlers: they read bodies, ids, list windows and text off a request,
 * write JSON answers and record audit rows. Error answers go through WriteError into WriteRawJSON,
 * which sends status and body together. PathID and RequestTenant answer the error themselves, so a
 * handler that gets nullopt from them must return without writing again. The other readers hand
 * back a value, a default or a failure and leave the answer to the caller. Nothing is kept between
 * calls, but reading a body consumes it.
 */
#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "audit/audit.h"
#include "auth/codec.h"
#include "base/net.h"
#include "logging/logging.h"
#include "store/store.h"
#include "tenant/tenant.h"
#include "wire/text.h"

namespace vostrel::api::kit {

std::string JSONString(std::string_view s) { return auth::detail::JSONString(s); }

// The text goes out verbatim, so it must already be valid JSON. Headers are set before
// WriteHeader, since later changes would miss the response.
void WriteRawJSON(http::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json).push_back('\n');
  // A failed write means the client is gone: there is nobody left to tell.
  (void)w.Write(body);  // a failed write: the client is gone, nobody to tell
}

http::Middleware NoStore() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Set before the inner handler runs, because that handler may send its headers at once.
      w.Header().Set("Cache-Control", "no-store");
      next(w, r);
    };
  };
}

// JSONString quotes and escapes the message, so a quote inside it cannot break the object.
void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  WriteRawJSON(w, status, "{\"error\":" + JSONString(message) + "}");
}

// Stops at the limit or at the end of the body, and both count as success: a longer body is cut,
// not refused. On a failed read, out may hold part of the body.
bool ReadBodyPrefix(http::Request& r, size_t limit, std::string& out) {
  out.clear();
  char buf[16384];
  while (out.size() < limit) {
    // One read may return less than asked, hence the loop. With limit 20000 and a full first read
    // of 16384, the second asks for 3616.
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = r.Read(buf, want);
    if (!n) return false;
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return true;
}

Result<wire::Json> ParseLeadingValue(http::Request& r, size_t limit) {
  std::string body;
  if (!ReadBodyPrefix(r, limit, body)) return Fail("invalid body");
  return wire::ParseStream(body);
}

const wire::Json* Member(const wire::Json& body, std::string_view key) {
  return body.is_object() ? body.find(key) : nullptr;
}

Result<std::optional<std::string>> TextMember(const wire::Json& body, std::string_view key) {
  const auto* v = Member(body, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Fail("json: cannot unmarshal into string field " + std::string(key));
  return std::optional<std::string>(v->as_string());
}

std::optional<Uuid> PathID(http::ResponseWriter& w, http::Request& r, const char* name) {
  auto id = Uuid::Parse(r.PathValue(name));
  if (!id) WriteError(w, 400, "invalid id");
  return id;
}

// A leading '+' is dropped because from_chars does not accept one. "+7" gives 7 and "-3" gives -3,
// while "7x", a lone "+" and a number too big for int64 give def.
int64_t AtoiDefault(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  std::string_view t = s;
  if (t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return def;
  return v;
}

// Bad input never fails the request. A limit of 500 becomes 200, while 0, -5 and "abc" keep 50.
std::pair<int32_t, int32_t> ListParams(const http::Request& r) {
  int32_t limit = 50, offset = 0;
  std::string ls = r.Query("limit");
  std::string_view t = ls;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  bool whole = !t.empty() && p == t.data() + t.size();
  // On overflow from_chars still moves p past all the digits, so whole holds and a huge positive
  // limit is capped like any other large one. A huge negative one keeps the default.
  if (whole && ec == std::errc::result_out_of_range && t[0] != '-') limit = 200;  // beyond any width
  else if (whole && ec == std::errc() && v >= 1) limit = v > 200 ? 200 : static_cast<int32_t>(v);
  int64_t o = AtoiDefault(r.Query("offset"), 0);
  // Clamped before narrowing to int32_t, so a large offset cannot wrap to a negative one.
  offset = o < 0 ? 0 : o > INT32_MAX ? INT32_MAX : static_cast<int32_t>(o);
  return {limit, offset};
}

std::optional<Uuid> TenantOf(const http::Request& r) {
  auto [id, ok] = tenant::FromContext(r.Context());
  if (!ok) return std::nullopt;
  return id;
}

std::optional<Uuid> RequestTenant(http::ResponseWriter& w, http::Request& r) {
  auto id = TenantOf(r);
  if (!id) WriteError(w, 401, "no tenant");
  return id;
}

namespace {

bool IsSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
}  // namespace

// Brackets and port are stripped first, as the loopback check needs the bare host: "[::1]:8080"
// gives "::1".
std::string ClientIP(const http::Request& r) {
  std::string_view ra = r.RemoteAddr();
  std::string host;
  if (!ra.empty() && ra.front() == '[') {
    auto close = ra.find(']');
    host = close == std::string_view::npos ? std::string(ra) : std::string(ra.substr(1, close - 1));
  } else {
    auto c = ra.rfind(':');
    // "host:port" with one colon; a bare IPv6 address has several.
    host = (c != std::string_view::npos && ra.find(':') == c) ? std::string(ra.substr(0, c)) : std::string(ra);
  }
  if (IsLoopbackIP(host)) {
    std::string xff = r.Header().Get("X-Forwarded-For");
    if (!xff.empty()) {
      // Each proxy appends the peer it saw, so the last entry is the nearest hop's; earlier ones
      // may be whatever the client sent.
      auto comma = xff.rfind(',');
      return TrimSpace(comma == std::string::npos ? std::string_view(xff) : std::string_view(xff).substr(comma + 1));
    }
  }
  return host;
}

Uuid ActorID(const http::Request& r) {
  auto c = ClaimsFromContext(r.Context());
  return c ? c->user_id : Uuid{};
}

// Walks whole runes, keeping b at the first non-space and e just past the last one. For " a b " b
// is 1 and e is 4, giving "a b"; inner spaces stay.
std::string TrimSpace(std::string_view s) {
  size_t b = std::string_view::npos, e = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t c = wire::DecodeRune(s, i, n);
    // Guarantees progress, so the loop ends even if no bytes were decoded.
    if (n == 0) n = 1;
    if (!IsSpaceRune(c)) {
      if (b == std::string_view::npos) b = i;
      e = i + n;
    }
    i += n;
  }
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, e - b));
}

namespace {
// Rune by rune through the case map; ASCII without the table.
template <class AsciiMap, class RuneMap>
std::string MapCase(std::string_view s, AsciiMap ascii, RuneMap rune) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(ascii(c)));
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = wire::DecodeRune(s, i, n);
    // The mapped rune may take a different number of bytes than the original, so the output length
    // can differ from the input's.
    wire::AppendRune(out, static_cast<char32_t>(rune(static_cast<utf8proc_int32_t>(r))));
    i += n;
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) {
  return MapCase(
      s, [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }, utf8proc_tolower);
}

std::string ToUpper(std::string_view s) {
  return MapCase(
      s, [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }, utf8proc_toupper);
}

std::optional<Uuid> OptionalUuid(std::string_view s) { return Uuid::Parse(TrimSpace(s)); }

void AuditTenant(const audit::Logger* log, http::Request& r, const Uuid& tenant, std::string_view action,
                 std::string_view target, std::optional<wire::Json> metadata) {
  audit::Log(log, r.Context(), action, target, ClientIP(r), tenant, ActorID(r), metadata);
}

void AuditTenant(const audit::Logger* log, http::Request& r, std::string_view action, std::string_view target,
                 std::optional<wire::Json> metadata) {
  auto tenant = TenantOf(r);
  if (!log || !tenant) return;
  AuditTenant(log, r, *tenant, action, target, std::move(metadata));
}

void AuditPlatform(store::Store& store, const logging::Logger& log, http::Request& r, std::string_view action,
                   std::string_view target, const wire::Json& metadata) {
  auto op = PlatformAdminId(r);
  if (!op) return;
  // The write happens within the request, and its failure only reaches the log, so the caller
  // cannot tell that the row is lacking.
  auto st = store.queries.InsertPlatformAuditEvent(
      r.Context(), {*op, std::string(action), std::string(target), store::RawJSON{metadata.Dump()}, ClientIP(r)});
  if (!st) log.Warn("platform audit row not written", {{"action", std::string(action)}, {"err", st.error().message()}});
}

// Keeps a failed query apart from one that ran but touched nothing: the first passes its own error
// on, and 0 rows becomes kNotFound, which NotFound recognises.
Status MatchedRow(const Result<int64_t>& rows) {
  if (!rows) return Fail(rows.error());
  if (*rows == 0) return Fail(kNotFound.name, &kNotFound);
  return Ok();
}

bool NotFound(const Status& st) { return !st && st.error().is(kNotFound); }

}  // namespace vostrel::api::kit
