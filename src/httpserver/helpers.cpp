/*
 * Shared helpers for HTTP handlers: they write JSON answers, work out the client's address, read
 * numeric query values and build the public base URL. Malformed numbers fall back to defaults
 * rather than raise errors, and writeError goes through writeRawJSON so that errors and raw
 * answers share one format.
 */
#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "auth/codec.h"
#include "httpserver/server.h"
#include "logging/logging.h"

namespace vostrel::httpserver {

std::string jsonString(std::string_view s) { return auth::detail::JSONString(s); }

// The content type must be set before WriteHeader sends the headers. The json text is sent
// unchecked, with a newline added.
void writeRawJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body(json);
  body.push_back('\n');
  (void)w.Write(body);
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  writeRawJSON(w, status, "{\"error\":" + jsonString(message) + "}");
}

namespace {
// Accepts numeric addresses only; a host name such as "localhost" parses as neither family and
// gives false.
bool is_loopback(std::string_view host) {
  std::string h(host);
  unsigned char b[16];
  if (inet_pton(AF_INET, h.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), b) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // An IPv4 address mapped into IPv6 has this 12-byte prefix, so byte 12 is its first octet.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, one, 16) == 0 || (std::memcmp(b, mapped, 12) == 0 && b[12] == 127);
  }
  return false;
}
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

// X-Forwarded-For counts only when the peer is on loopback, as with a local proxy; from other
// peers the header is ignored. The last entry is the one the nearest proxy appended: "a, b" gives
// "b".
std::string clientIP(const Request& r) {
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
  if (is_loopback(host)) {
    std::string xff = r.Header().Get("X-Forwarded-For");
    if (!xff.empty()) {
      auto comma = xff.rfind(',');
      return trim(comma == std::string::npos ? std::string_view(xff) : std::string_view(xff).substr(comma + 1));
    }
  }
  return host;
}

// Turns an update that matched no row into kNotFound, which notFound can then tell from a database
// error.
Status matchedRow(const Result<int64_t>& rows) {
  if (!rows) return Fail(rows.error());
  if (*rows == 0) return Fail(kNotFound.name, &kNotFound);
  return Ok();
}

bool notFound(const Status& st) { return !st && st.error().is(kNotFound); }

Uuid actorID(const Request& r) {
  auto c = claimsFromContext(r.Context());
  return c ? c->UserID : Uuid{};
}

// The whole text must be a number: "12x", a lone "+" or an overflowing value gives def. from_chars
// does not take a leading plus, hence the strip.
int64_t atoiDefault(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  std::string_view t = s;
  if (t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return def;
  return v;
}

std::pair<int32_t, int32_t> listParams(const Request& r) {
  int32_t limit = 50, offset = 0;
  std::string ls = r.Query("limit");
  std::string_view t = ls;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  bool whole = !t.empty() && p == t.data() + t.size();
  // from_chars consumes all the digits even on overflow, so a huge limit is capped like 500, to
  // 200, while 0, negatives and "abc" keep 50.
  if (whole && ec == std::errc::result_out_of_range && t[0] != '-') limit = 200;  // beyond any width
  else if (whole && ec == std::errc() && v >= 1) limit = v > 200 ? 200 : static_cast<int32_t>(v);
  int64_t o = atoiDefault(r.Query("offset"), 0);
  offset = o < 0 ? 0 : o > INT32_MAX ? INT32_MAX : static_cast<int32_t>(o);
  return {limit, offset};
}

// Trailing slashes are dropped so that a path starting with "/" can be appended.
std::string Server::publicBaseURL(const Request& r) const {
  if (!deps_.EdgeBaseURL.empty()) {
    std::string b = deps_.EdgeBaseURL;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  }
  std::string proto = r.Header().Get("X-Forwarded-Proto");
  if (proto.empty()) proto = "https";
  return proto + "://" + r.Host();
}

void Server::dashWarn(const std::string& section, const Error& err) const {
  logger_.Warn("platform dashboard: section omitted", {{"section", section}, {"err", err.message()}});
}

}  // namespace vostrel::httpserver
