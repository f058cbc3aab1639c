/*
 * Wrappers placed around request handlers, plus the small functions that read identity and role
 * from a request. A wrapper prepares headers or the request context, calls the next handler, and
 * in two cases acts on the result: an exception becomes a 500, and a 500 during a database outage
 * becomes a 503. The wrappers share no state of their own; what they learn travels in the request
 * context or in a writer that lives for one request.
 */
#include <cctype>
#include <exception>

#include "api/kit/reply.h"
#include "api/server.h"
#include "audit/useragent.h"
#include "auth/codec.h"
#include "auth/context.h"
#include "base/strings.h"
#include "db/pool.h"
#include "http/cookie.h"
#include "logging/logging.h"
#include "settingcache/settingcache.h"
#include "tenant/tenant.h"

namespace vostrel::api {

// The exception's text goes to the log only; the client gets a fixed message. Catching everything
// here keeps a throwing handler from unwinding into the server's own code.
Middleware RecoverMiddleware(logging::Logger logger) {
  return [logger](Handler next) -> Handler {
    return [logger, next](ResponseWriter& w, Request& r) {
      std::string what;
      try {
        next(w, r);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      logger.Error("panic recovered", {{"panic", what}, {"path", r.Path()}});
      kit::WriteError(w, 500, "internal error");
    };
  };
}

// Reduces the edge URL to scheme and host for use as a policy source, or gives an empty string
// when there is nothing to add. An https edge needs no entry because the policy already allows
// "https:". Scheme "HTTP" followed by "u@edge:8080/x" ends as scheme "http" with host "edge:8080".
std::string CspEdgeSource(std::string_view edge) {
  edge = TrimSpace(edge);
  if (edge.empty() || edge.rfind("https://", 0) == 0) return "";
  auto sep = edge.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  std::string_view scheme = edge.substr(0, sep);
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  auto rest = edge.substr(sep + 3);
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  // User info is cut at the last "@", after the path is gone, so an "@" inside a path cannot be
  // mistaken for it.
  auto at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty()) return "";
  // Only characters that belong in an origin: the text goes into a header.
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
      return "";
  std::string s(scheme);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s + "://" + std::string(host);
}

// True for a direct TLS connection, or when the forwarding header says https in any letter case,
// as it does behind a proxy that ends TLS.
bool RequestIsHttps(const Request& r) {
  if (r.Tls()) return true;
  auto p = r.Header().Get("X-Forwarded-Proto");
  return http::EqualFold(p, "https");
}

// The policy text is built once, at set-up, and copied into the handlers; only the frame-ancestors
// part depends on the request.
Middleware SecurityHeadersMiddleware(const std::string& edge_base_url) {
  std::string src = CspEdgeSource(edge_base_url);
  // The leading space separates the source from the one before it; without an extra source the
  // directives stay unchanged.
  std::string e = src.empty() ? "" : " " + src;
  std::string head =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:" + e +
      "; media-src 'self' blob: https:" + e + "; connect-src 'self' https:" + e +
      "; font-src 'self' data:; object-src 'none'; base-uri 'self'; ";
  return [head](Handler next) -> Handler {
    return [head, next](ResponseWriter& w, Request& r) {
      auto& h = w.Header();
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
      h.Set("Cross-Origin-Opener-Policy", "same-origin");
      bool watch = r.Path().rfind("/watch/", 0) == 0;
      // Watch pages may be framed by other sites, so X-Frame-Options has to go as well: it has no
      // value that permits every origin.
      if (watch) {
        h.Del("X-Frame-Options");
        h.Set("Content-Security-Policy", head + "frame-ancestors *");
        // The embedded player decrypts through EME; an embedding page grants
        // these with the iframe's allow attribute.
        h.Set("Permissions-Policy",
              "encrypted-media=(self), autoplay=(self), fullscreen=(self), picture-in-picture=(self)");
      } else {
        h.Set("X-Frame-Options", "DENY");
        h.Set("Content-Security-Policy", head + "frame-ancestors 'none'");
      }
      if (RequestIsHttps(r)) h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains; preload");
      // The headers are set before the handler runs because they could no longer be added once it
      // has written its status.
      next(w, r);
    };
  };
}

Handler RequestIdMiddleware(Handler next) {
  return [next](ResponseWriter& w, Request& r) {
    std::string id = r.Header().Get("X-Request-ID");
    // An id sent by the caller is kept, so one request can be followed across services; otherwise
    // a new UUID is used.
    if (id.empty()) id = Uuid::New().String();
    w.Header().Set("X-Request-ID", id);
    r.SetContext(audit::WithUserAgent(r.Context(), r.Header().Get("User-Agent")));
    next(w, r);
  };
}

namespace {
// Turns a 500 into 503 once the note is marked, and answers with its own
// body in place of the handler's (answers that chose another status keep it).
class OutageWriter final : public http::ResponseWriterWrapper {
 public:
  OutageWriter(ResponseWriter& inner, std::shared_ptr<db::OutageNote> note)
      : ResponseWriterWrapper(inner), note_(std::move(note)) {}
  void WriteHeader(int status) override {
    // The status is replaced only while it can still change, only for a 500, and only if the note
    // was marked during this request.
    if (Inner().HeaderWritten() || status != 500 || !note_->Seen()) return Inner().WriteHeader(status);
    replaced_ = true;
    Inner().Header().Set("Content-Type", "application/json");
    Inner().Header().Set("Retry-After", kOutageRetryAfter);
    Inner().WriteHeader(503);
    // a failed write: the client is gone, nobody to tell
    (void)Inner().Write("{\"error\":\"database unavailable, try again later\"}\n");
  }
  Status Write(std::string_view d) override {
    // A body written without a status implies 200. Sending it through WriteHeader fixes the status
    // before any bytes go out.
    if (!HeaderWritten()) WriteHeader(200);
    // The handler's own error body is dropped but reported as written, so the handler finishes
    // normally and the client sees one JSON value.
    if (replaced_) return Ok();
    return Inner().Write(d);
  }

 private:
  std::shared_ptr<db::OutageNote> note_;
  bool replaced_ = false;
};
}  // namespace

Handler OutageMiddleware(Handler next) {
  return [next](ResponseWriter& w, Request& r) {
    auto note = std::make_shared<db::OutageNote>();
    // The note must be in the context before the handler runs: the database layer marks it there,
    // and the writer reads the same object.
    r.SetContext(db::WithOutageNote(r.Context(), note));
    OutageWriter ow(w, note);
    next(ow, r);
  };
}

std::optional<auth::Claims> ClaimsFromContext(const Context& ctx) { return auth::ClaimsFromContext(ctx); }

std::optional<Uuid> PlatformAdminId(const Request& r) {
  const auto* v = r.Value<PlatformKey, Uuid>();
  if (!v) return std::nullopt;
  return *v;
}

// Ranks grow with privilege, so roles compare as numbers; an unknown role gets 0, below viewer.
int RoleRank(std::string_view role) {
  if (role == "owner") return 3;
  if (role == "member") return 2;
  if (role == "viewer") return 1;
  return 0;
}

bool HasRole(const Request& r, std::string_view min_role) {
  auto c = ClaimsFromContext(r.Context());
  if (!c) return false;
  return RoleRank(c->role) >= RoleRank(min_role);
}

namespace {
std::string BearerOrCookie(const Request& r, const char* cookie) {
  std::string a = r.Header().Get("Authorization");
  // The header wins over the cookie, and the scheme is matched exactly, including its case.
  // "Bearer abc" gives "abc", since the prefix is 7 characters long.
  if (a.rfind("Bearer ", 0) == 0) return a.substr(7);
  auto c = r.Cookie(cookie);
  return c ? c->value : "";
}
}  // namespace

std::string ExtractToken(const Request& r) { return BearerOrCookie(r, "vl_access"); }
std::string ExtractPlatformToken(const Request& r) { return BearerOrCookie(r, "vl_platform"); }

}  // namespace vostrel::api
