/*
 * Lets a tenant connect one custom domain and operators list and set the status of domains across
 * tenants. Set normalizes the name, picks a method and draws a token, then stores them in a tenant
 * transaction; DomainJSON turns the stored row into the DNS records the tenant has to create. The
 * account routes also pass a capability gate, and their queries run inside a tenant scope, while
 * the operator routes use the store's queries directly.
 */
#include "api/tenant/domains.h"

#include <re2/re2.h>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "settingcache/settingcache.h"
#include "signup/signup.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
constexpr const char* kBadDomain = "enter a valid domain (e.g. video.example.com)";
constexpr int64_t kStatusBodyCap = 16 * 1024;

struct DomainBody {
  std::string domain;
  std::string method;
  VOSTREL_FIELDS(domain, method)
};
struct StatusBody {
  std::string status;
  VOSTREL_FIELDS(status)
};

const RE2& DomainPattern() {
  static const RE2 kRe("^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]{2,}$");
  return kRe;
}

std::string StripPrefix(std::string s, std::string_view p) {
  if (s.rfind(p, 0) == 0) s.erase(0, p.size());
  return s;
}

answers::CustomDomain DomainJSON(const store::TenantDomain& d, const std::string& target) {
  answers::CustomDomain v{.domain = d.domain,
                          .method = d.method,
                          .status = d.status,
                          .created_at = d.created_at,
                          .verify_txt_name = "_vostrel." + d.domain,
                          .verify_txt_value = d.verify_token};
  // One of the two fields is set, by method. With target "app.example.com", the nameservers method
  // yields "ns1.app.example.com" and "ns2.app.example.com"; other methods yield the target itself
  // as the CNAME.
  if (d.method != "nameservers") v.cname_target = std::optional<std::string>(target);
  else v.nameservers = std::optional<std::vector<std::string>>({"ns1." + target, "ns2." + target});
  return v;
}
}  // namespace

std::optional<std::string> NormalizeCustomDomain(std::string_view sent) {
  std::string_view v = sent;
  // One trailing dot, the root of a fully qualified name, is dropped because the pattern would
  // refuse it: "Video.Example.com." becomes "video.example.com". The 253 limit is then measured on
  // the cleaned name.
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  std::string d = kit::ToLower(kit::TrimSpace(v));
  if (d.empty() || d.size() > 253 || !RE2::FullMatch(d, DomainPattern())) return std::nullopt;
  return d;
}

std::string CNAMETarget(std::string_view app_base_url, std::string_view edge_base_url) {
  std::string t(app_base_url.empty() ? edge_base_url : app_base_url);
  t = StripPrefix(StripPrefix(std::move(t), "https://"), "http://");
  if (auto slash = t.find('/'); slash != std::string::npos) t.erase(slash);
  return t;
}

http::Handler DomainsGroup::RequireCustomDomain(http::Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto tid = kit::TenantOf(r);
    if (!tid) return kit::WriteError(w, 401, "unauthorized");
    // Without a capability cache the gate stays open. With one, a failed read is checked as empty
    // capability text, so it causes no 500 here.
    if (capabilities_) {
      auto caps = capabilities_->Status(r.Context(), *tid);
      if (!capabilities::Has(caps ? *caps : "", capabilities::kCustomDomain))
        return kit::WriteError(w, 403, "custom_domain_not_enabled");
    }
    next(w, r);
  };
}

void DomainsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (DomainsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // The gate needs a tenant on the request and answers 401 without one, so it wraps the three
  // account routes and not the operator ones.
  http::Middleware gate = [this](http::Handler n) { return RequireCustomDomain(std::move(n)); };
  auto owner = Guards::Role("owner");
  routes.Handle("GET /v1/account/domain", {g.User(), gate}, h(&DomainsGroup::Get));
  routes.Handle("POST /v1/account/domain", {g.User(), owner, Guards::CSRF(), gate}, h(&DomainsGroup::Set));
  routes.Handle("DELETE /v1/account/domain", {g.User(), owner, Guards::CSRF(), gate}, h(&DomainsGroup::Delete));
  routes.Handle("GET /v1/platform/domains", {g.Operator()}, h(&DomainsGroup::ListAll));
  routes.Handle("POST /v1/platform/domains/{id}/status", {g.Operator(), Guards::CSRF()}, h(&DomainsGroup::SetStatus));
}

void DomainsGroup::Get(ResponseWriter& w, Request& r) {
  auto tid = kit::TenantOf(r);
  std::optional<store::TenantDomain> row;
  if (tid) {
    auto st = store_->WithTenantRead(r.Context(), *tid, [&](store::ReadQueries& q) -> Status {
      VOSTREL_ASSIGN(row, q.GetTenantDomain(r.Context(), *tid));
      return Ok();
    });
    // A tenant without a domain surfaces as a no-rows error out of the read. That is a normal
    // state, so it falls through with row unset and gets a 200 with an empty answer.
    if (!st && !st.error().is(db::kNoRows)) return kit::WriteError(w, 500, "load failed");
  }
  if (!row) return kit::WriteJSON(w, 200, answers::CustomDomainAnswer{});
  kit::WriteJSON(w, 200, answers::CustomDomainAnswer{DomainJSON(*row, target_)});
}

void DomainsGroup::Set(ResponseWriter& w, Request& r) {
  auto tid = kit::TenantOf(r);
  if (!tid) return kit::WriteError(w, 401, "unauthorized");
  DomainBody in;
  if (!kit::DecodeBody(r, in)) return kit::WriteError(w, 400, "invalid body");
  auto domain = NormalizeCustomDomain(in.domain);
  if (!domain) return kit::WriteError(w, 400, kBadDomain);
  // An unknown or empty method is not refused but becomes "cname", so DomainJSON meets one of the
  // two known values for rows stored here.
  std::string method = (in.method == "cname" || in.method == "nameservers") ? in.method : "cname";
  auto link = signup::Token();
  if (!link) return kit::WriteError(w, 500, "token failed");
  // Each call draws a fresh token and hands its first 32 characters to the upsert. The answer
  // shows the token from the returned row as the TXT value.
  std::string token = link->token.substr(0, 32);
  store::TenantDomain row;
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.UpsertTenantDomain(r.Context(), {*tid, *domain, method, token}));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 409, "that domain is already connected");
  kit::AuditTenant(audit_, r, "account.custom_domain", *domain, wire::Json::Object({{"method", method}}));
  kit::WriteJSON(w, 200, answers::CustomDomainAnswer{DomainJSON(row, target_)});
}

void DomainsGroup::Delete(ResponseWriter& w, Request& r) {
  if (auto tid = kit::TenantOf(r)) {
    auto st = store_->WithTenantTx(r.Context(), *tid,
                                   [&](store::Queries& q) { return q.DeleteTenantDomain(r.Context(), *tid); });
    if (!st) {
      // The client is told just "remove failed", so the tenant id and the cause go to the log.
      log_.Warn("custom domain not removed", {{"tenant_id", tid->String()}, {"err", st.error().message()}});
      return kit::WriteError(w, 500, "remove failed");
    }
  }
  kit::WriteJSON(w, 200, answers::Status{"removed"});
}

void DomainsGroup::ListAll(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListAllTenantDomains(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::PlatformDomains out;
  for (auto& d : *rows)
    out.domains.push_back({d.id, d.tenant_id, d.tenant_name, d.domain, d.method, d.status, d.created_at});
  kit::WriteJSON(w, 200, out);
}

void DomainsGroup::SetStatus(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  StatusBody in;
  if (!kit::DecodeBody(r, in, kStatusBodyCap)) return kit::WriteError(w, 400, "invalid body");
  // Checked before the query so that no other text is stored. The current status is not looked at:
  // going from "active" back to "pending" is accepted.
  if (in.status != "pending" && in.status != "verified" && in.status != "active")
    return kit::WriteError(w, 400, "invalid status");
  auto n = store_->queries.SetTenantDomainStatus(r.Context(), {*id, in.status});
  if (!n) return kit::WriteError(w, 500, "update failed");
  // A count of 0 means that no domain has this id; returning here keeps the audit log free of
  // changes that did not happen.
  if (*n == 0) return kit::WriteError(w, 404, "domain not found");
  kit::AuditPlatform(*store_, log_, r, "platform.custom_domain.status", id->String());
  kit::WriteJSON(w, 200, answers::Status{in.status});
}

}  // namespace vostrel::api
