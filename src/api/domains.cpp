/*
 * Lets a tenant connect a custom domain and lets platform operators list all domains and set their
 * status. A domain sent by an owner is normalised, given a verification token and upserted in the
 * tenant's transaction; the answer then lists the DNS records to publish. Those records are
 * derived on each answer from the stored row and the configured base URLs, so a changed base URL
 * shows up without touching the rows. The tenant routes also pass the capability gate, which the
 * operator routes do not.
 */
#include <re2/re2.h>

#include "capabilities/capabilities.h"
#include "api/misc_common.h"
#include "signup/signup.h"
#include "store/queries.h"
#include "store/store.h"
#include "tenant/tenant.h"
#include "tenantstatus/tenantstatus.h"

namespace vostrel::api {

namespace {
constexpr const char* kBadDomain = "enter a valid domain (e.g. video.example.com)";

struct DomainBody {
  std::string domain;
  std::string method;
  VOSTREL_FIELDS(domain, method)
};
struct StatusBody {
  std::string status;
  VOSTREL_FIELDS(status)
};

// Each label has 1 to 63 characters (1 + up to 61 + 1) with a letter or digit at both ends, and
// the last is letters only, two or more. "video.example.com" matches; "localhost" has no dot and
// "-a.example.com" starts with a hyphen, so both fail. Upper case fails too, so the input must be
// lowered first. The pattern is compiled once, on first use.
const RE2& domainPattern() {
  static const RE2 re("^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]{2,}$");
  return re;
}

std::string stripPrefix(std::string s, std::string_view p) {
  if (s.rfind(p, 0) == 0) s.erase(0, p.size());
  return s;
}

// Builds the tenant's view of a domain with the records to publish. For "video.example.com" the
// TXT name is "_vostrel.video.example.com" and its value is the stored token.
wire::Json domainJSON(const store::TenantDomain& d, const std::string& target) {
  auto j = wire::Json::Object({{"domain", d.domain},
                               {"method", d.method},
                               {"status", d.status},
                               {"created_at", wire::Json(d.created_at)}});
  // Any method but "nameservers" is shown as a CNAME, the same default setCustomDomainHandler
  // applies when storing.
  if (d.method != "nameservers") {
    j.add("cname_target", target);
  } else {
    // The two name servers are derived from the target: "app.example.com" gives
    // "ns1.app.example.com" and "ns2.app.example.com".
    j.add("nameservers", wire::Json::Array({wire::Json("ns1." + target), wire::Json("ns2." + target)}));
  }
  j.add("verify_txt_name", "_vostrel." + d.domain);
  j.add("verify_txt_value", d.verify_token);
  return j;
}
}  // namespace

std::optional<std::string> normalizeCustomDomain(std::string_view sent) {
  std::string_view v = sent;
  // The closing dot of a fully qualified name is dropped, since the pattern has no place for it:
  // "Video.Example.com." ends up as "video.example.com". Only one dot is removed, so
  // "example.com.." is refused.
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  std::string d = misc::toLower(misc::trimSpace(v));
  // 253 characters is the DNS limit for a whole name, which the pattern, checking label by label,
  // does not enforce.
  if (d.empty() || d.size() > 253 || !RE2::FullMatch(d, domainPattern())) return std::nullopt;
  return d;
}

std::string cnameTarget(std::string_view app_base_url, std::string_view edge_base_url) {
  std::string t(app_base_url.empty() ? edge_base_url : app_base_url);
  t = stripPrefix(stripPrefix(std::move(t), "https://"), "http://");
  if (auto slash = t.find('/'); slash != std::string::npos) t.erase(slash);
  return t;
}

// The handler it returns holds this, so the Server must outlive the routes. It reads the tenant
// from the request context, so it has to run after the step that puts the tenant there.
Handler Server::requireCustomDomain(Handler next) {
  return [this, next](ResponseWriter& w, Request& r) {
    auto [tid, ok] = tenant::FromContext(r.Context());
    if (!ok) return writeError(w, 401, "unauthorized");
    // With no capability service configured the feature is open to every tenant. With one, a
    // failed lookup is judged like an empty capability string.
    if (deps_.Capabilities) {
      auto caps = deps_.Capabilities->Status(r.Context(), tid);
      if (!capabilities::Has(caps ? *caps : "", capabilities::kCustomDomain))
        return writeError(w, 403, "custom_domain_not_enabled");
    }
    next(w, r);
  };
}

void Server::mount_domains() {
  if (!deps_.JWT) return;
  Middleware auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  Middleware op = [this](Handler n) { return platformAuthMiddleware(std::move(n)); };
  Middleware gate = [this](Handler n) { return requireCustomDomain(std::move(n)); };
  handle("GET /v1/account/domain",
         chain([this](ResponseWriter& w, Request& r) { getCustomDomainHandler(w, r); }, {auth, gate}));
  handle("POST /v1/account/domain", chain([this](ResponseWriter& w, Request& r) { setCustomDomainHandler(w, r); },
                                          {auth, requireRole("owner"), csrfMiddleware, gate}));
  handle("DELETE /v1/account/domain",
         chain([this](ResponseWriter& w, Request& r) { deleteCustomDomainHandler(w, r); },
               {auth, requireRole("owner"), csrfMiddleware, gate}));
  handle("GET /v1/platform/domains",
         chain([this](ResponseWriter& w, Request& r) { listCustomDomainsHandler(w, r); }, {op}));
  handle("POST /v1/platform/domains/{id}/status",
         chain([this](ResponseWriter& w, Request& r) { setCustomDomainStatusHandler(w, r); }, {op, csrfMiddleware}));
}

// A tenant without a domain gets 200 with a null domain, not a 404, so clients must test the
// value.
void Server::getCustomDomainHandler(ResponseWriter& w, Request& r) {
  auto [tid, ok] = tenant::FromContext(r.Context());
  std::optional<store::TenantDomain> row;
  if (ok && deps_.Store) {
    (void)deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(row, q.GetTenantDomain(r.Context(), tid));
      return Ok();
    });
  }
  if (!row) return misc::answer(w, 200, wire::Json::Object({{"domain", nullptr}}));
  misc::answer(w, 200,
               wire::Json::Object({{"domain", domainJSON(*row, cnameTarget(deps_.AppBaseURL, deps_.EdgeBaseURL))}}));
}

void Server::setCustomDomainHandler(ResponseWriter& w, Request& r) {
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "unauthorized");
  DomainBody in;
  if (!misc::readBody(r, misc::kBodyCap, in)) return writeError(w, 400, "invalid body");
  auto domain = normalizeCustomDomain(in.domain);
  if (!domain) return writeError(w, 400, kBadDomain);
  // An unknown or missing method falls back to "cname" instead of being refused, so the stored
  // value is one of the two that domainJSON knows.
  std::string method = (in.method == "cname" || in.method == "nameservers") ? in.method : "cname";
  auto link = signup::Token();
  if (!link) return writeError(w, 500, "token failed");
  // Only the first 32 characters serve as the TXT value. A new token is drawn on every call, also
  // when the same domain is sent again.
  std::string token = link->token.substr(0, 32);
  if (!deps_.Store) return writeError(w, 503, "not configured");
  store::TenantDomain row;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.UpsertTenantDomain(r.Context(), {tid, *domain, method, token}));
    return Ok();
  });
  if (!st) return writeError(w, 409, "that domain is already connected");
  misc::tenantAudit(*this, r, "account.custom_domain", *domain, wire::Json::Object({{"method", method}}));
  misc::answer(w, 200,
               wire::Json::Object({{"domain", domainJSON(row, cnameTarget(deps_.AppBaseURL, deps_.EdgeBaseURL))}}));
}

void Server::deleteCustomDomainHandler(ResponseWriter& w, Request& r) {
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (ok && deps_.Store)
    (void)deps_.Store->WithTenantTx(r.Context(), tid,
                                    [&](store::Queries& q) { return q.DeleteTenantDomain(r.Context(), tid); });
  misc::answer(w, 200, wire::Json::Object({{"status", "removed"}}));
}

void Server::listCustomDomainsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListAllTenantDomains(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  auto arr = wire::Json::Array();
  // Built by hand instead of with domainJSON: operators get the row id, which the status route
  // takes, and the tenant, but neither the DNS records nor the verification token.
  for (auto& d : *rows)
    arr.push(wire::Json::Object({{"id", d.id.String()},
                                 {"tenant_id", d.tenant_id.String()},
                                 {"tenant_name", d.tenant_name},
                                 {"domain", d.domain},
                                 {"method", d.method},
                                 {"status", d.status},
                                 {"created_at", wire::Json(d.created_at)}}));
  misc::answer(w, 200, wire::Json::Object({{"domains", std::move(arr)}}));
}

void Server::setCustomDomainStatusHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  StatusBody in;
  if (!misc::readBody(r, 16 * 1024, in)) return writeError(w, 400, "invalid body");
  // Only the value is checked, not the step: an operator may go from any of the three statuses to
  // any other, backwards included.
  if (in.status != "pending" && in.status != "verified" && in.status != "active")
    return writeError(w, 400, "invalid status");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!deps_.Store->Queries.SetTenantDomainStatus(r.Context(), {*id, in.status}))
    return writeError(w, 500, "update failed");
  auditPlatform(r, "platform.custom_domain.status", id->String());
  misc::answer(w, 200, wire::Json::Object({{"status", in.status}}));
}

}  // namespace vostrel::api
