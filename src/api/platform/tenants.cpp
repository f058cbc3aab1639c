/*
 * Creates, lists and shows tenants for an operator, and changes their status and plan. Provision
 * checks all its input first, then creates the owner and tenant, seeds the capability flags and
 * applies an optional plan, each as a step of its own. SetPlan instead writes the plan row and the
 * flags together in one tenant transaction, through ApplyPlan. List and Detail fail only when
 * their main data cannot be read; lesser parts that fail are left at a default. Changes are
 * audited after they have been written.
 */
#include "api/platform/tenants.h"

#include <map>

#include "api/answers/platform_a.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/platform/common.h"
#include "auth/auth.h"
#include "capabilities/capabilities.h"
#include "ops/seed.h"
#include "plans/plans.h"
#include "playgate/playgate.h"
#include "settingcache/settingcache.h"
#include "store/store.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {
struct ProvisionRequest {
  std::string name, slug, owner_email;
  // Optional: a catalogue plan applied at once (its limits and product flags).
  std::string plan;
  VOSTREL_FIELDS(name, slug, owner_email, plan)
};
struct StatusRequest {
  std::string status;
  VOSTREL_FIELDS(status)
};
// The three limits count only when plan is "custom"; for a catalogue plan SetPlan overwrites them
// with the catalogue's own.
struct PlanRequest {
  std::string plan;
  int64_t transcode_seconds = 0, egress_bytes = 0, storage_bytes = 0;
  VOSTREL_FIELDS(plan, transcode_seconds, egress_bytes, storage_bytes)
};

// The plan row and, for a catalogue plan, the product flags of its kind, in
// the tenant's transaction.
Status ApplyPlan(store::Queries& q, const Context& ctx, const Uuid& tenant, const store::UpsertTenantPlanParams& p,
                 const std::string& kind) {
  // Each error is returned to the caller's transaction, so a plan row is not reported as set when
  // its flags could not be written.
  if (auto row = q.UpsertTenantPlan(ctx, p); !row) return Fail(row.error());
  // A custom plan has no kind, so it changes the limits and leaves the flags as they are.
  if (kind.empty()) return Ok();
  VOSTREL_ASSIGN(auto caps, q.GetTenantCapabilities(ctx, tenant));
  // The flags are worked out from the tenant's stored ones, not from the defaults that Provision
  // starts with, so the read belongs in the same transaction as the write.
  return q.SetTenantCapabilities(ctx, {tenant, store::RawJSON{capabilities::ApplyPlanKind(caps.data, kind)}});
}
}  // namespace

void TenantsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (TenantsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/tenants", {g.Operator()}, h(&TenantsGroup::List));
  // The answer carries the owner's password in plain text, so this route alone also has NoStore.
  routes.Handle("POST /v1/platform/tenants", {g.Operator(), Guards::CSRF(), kit::NoStore()},
                h(&TenantsGroup::Provision));
  routes.Handle("GET /v1/platform/tenants/{id}", {g.Operator()}, h(&TenantsGroup::Detail));
  routes.Handle("POST /v1/platform/tenants/{id}/status", {g.Operator(), Guards::CSRF()}, h(&TenantsGroup::SetStatus));
  routes.Handle("PUT /v1/platform/tenants/{id}/plan", {g.Operator(), Guards::CSRF()}, h(&TenantsGroup::SetPlan));
}

void TenantsGroup::Provision(ResponseWriter& w, Request& r) {
  ProvisionRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  // Trimming comes before the checks, so a name or email of blanks counts as empty, and the
  // trimmed values are the ones stored.
  std::string slug = kit::TrimSpace(req.slug), email = kit::TrimSpace(req.owner_email);
  std::string name = kit::TrimSpace(req.name), plan_name = kit::TrimSpace(req.plan);
  if (!ops::ValidTenantSlug(slug)) return kit::WriteError(w, 400, std::string(ops::kTenantSlugRule));
  if (email.empty() || name.empty()) return kit::WriteError(w, 400, "name and owner_email are required");
  // A lookup that succeeds is the refusal here: it means the email already belongs to a user.
  if (store_->queries.GetUserByEmailGlobal(ctx, email))
    return kit::WriteError(w, 409, "a user with that email already exists");
  // The plan is looked up before anything is written, so a wrong name leaves no tenant behind. The
  // copy is used again below for the flags, the limits and the answer.
  std::optional<store::PlanCatalog> plan;
  if (!plan_name.empty()) {
    auto p = store_->queries.GetPlanCatalog(ctx, plan_name);
    if (!p) return kit::WriteError(w, 400, "plan must be a catalog plan name");
    plan = std::move(*p);
  }
  std::string password = auth::RandToken(18);
  // 18 bytes make 24 characters in base64 (18 * 8 / 6) with no padding, so another length means
  // that the token was not generated.
  if (password.size() != 24) return kit::WriteError(w, 500, "password gen failed");
  // Nothing is written for a taken slug: no owner joins that tenant.
  if (store_->queries.GetTenantBySlug(ctx, slug)) return kit::WriteError(w, 409, "tenant slug already exists");
  auto created = ops::SeedOwner(ctx, store_, name, slug, email, password, true);
  if (!created) {
    log_.Warn("provision tenant failed", {{"slug", slug}, {"err", created.error().message()}});
    return kit::WriteError(w, 500, "provision failed");
  }
  // Two requests for one slug can both pass the lookup above. SeedOwner then returns false,
  // without an error, to the one that comes too late, and it gets the same 409.
  if (!*created) return kit::WriteError(w, 409, "tenant slug already exists");
  // SeedOwner returns no id, so the new tenant is read back by its slug.
  auto tenant = store_->queries.GetTenantBySlug(ctx, slug);
  if (!tenant) return kit::WriteError(w, 500, "lookup failed");
  std::string caps = capabilities::DefaultTenantCaps();
  // The plan's kind is applied on top of the defaults, so the flags are saved in one write and the
  // transaction below needs only the plan row.
  if (plan) caps = capabilities::ApplyPlanKind(caps, plan->kind);
  // A failure here is logged and the request goes on, whereas a plan that cannot be applied ends
  // it with a 500.
  if (auto st = store_->queries.SetTenantCapabilities(ctx, {tenant->id, store::RawJSON{caps}}); !st)
    log_.Warn("provision: failed to seed default capabilities",
              {{"tenant_id", tenant->id.String()}, {"err", st.error().message()}});
  if (plan) {
    // This transaction holds the plan row alone. The tenant, its owner and the flags were written
    // by earlier calls and stay if it fails.
    auto st = store_->WithTenantTx(ctx, tenant->id, [&](store::Queries& q) -> Status {
      auto row = q.UpsertTenantPlan(
          ctx, {tenant->id, plan->name, plan->transcode_seconds, plan->egress_bytes, plan->storage_bytes});
      if (!row) return Fail(row.error());
      return Ok();
    });
    if (!st) {
      log_.Warn("provision: plan not applied", {{"tenant_id", tenant->id.String()}, {"err", st.error().message()}});
      return kit::WriteError(w, 500, "plan apply failed");
    }
  }
  kit::AuditPlatform(*store_, log_, r, "platform.tenant.create", tenant->id.String(),
                     plan ? Json::Object({{"plan", plan->name}}) : Json::Object());
  // The password goes into this answer but into neither the log nor the audit entry written here,
  // so the operator has to keep it now.
  answers::TenantProvisioned out{tenant->id, tenant->slug, email, password};
  if (plan) out.plan = plan->name;
  kit::WriteJSON(w, 201, out);
}

void TenantsGroup::List(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  auto tenants = store_->queries.ListAllTenants(ctx);
  if (!tenants) return kit::WriteError(w, 500, "list failed");
  // One query reads the plans of all tenants and the map joins them by id, which spares a query
  // for each tenant. If that query fails the map stays empty and the tenants are listed as "free".
  std::map<Uuid, std::string> plans;
  if (auto rows = store_->queries.ListAllTenantPlans(ctx)) {
    for (auto& p : *rows) plans[p.tenant_id] = p.plan;
  } else {
    log_.Warn("tenant list: plans unreadable", {{"err", rows.error().message()}});
  }
  answers::PlatformTenants out;
  out.tenants.reserve(tenants->size());
  for (const auto& t : *tenants) {
    auto it = plans.find(t.id);
    // The || binds before the ?:, so a missing row and a row with an empty plan name both give
    // "free".
    std::string plan = it == plans.end() || it->second.empty() ? "free" : it->second;
    out.tenants.push_back(
        {t.id, t.name, t.slug, t.status, t.created_at, plan, capabilities::PlaybackIPBound(t.capabilities.data)});
  }
  kit::WriteJSON(w, 200, out);
}

void TenantsGroup::Detail(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  auto t = store_->queries.GetTenantByID(ctx, *id);
  if (!t) return kit::WriteError(w, 404, "tenant not found");
  auto rep = plans_->Report(ctx, *id);
  if (!rep) return kit::WriteError(w, 500, "report failed");
  // Stays 0 if the count fails; the log tells that apart from a tenant with no assets.
  int64_t assets = 0;
  auto counted = store_->WithTenantRead(ctx, *id, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(assets, q.CountTenantAssets(ctx, *id));
    return Ok();
  });
  if (!counted) log_.Warn("tenant detail: asset count failed", {{"err", counted.error().message()}});
  std::vector<answers::PlatformUser> users;
  if (auto rows = store_->queries.ListTenantUsers(ctx, *id)) {
    users.reserve(rows->size());
    for (const auto& u : *rows) users.push_back(PlatformUserView(u));
  } else {
    log_.Warn("tenant detail: users unreadable", {{"err", rows.error().message()}});
  }
  std::string whatsapp;
  // Without a value the field is an empty string, and nothing is logged.
  if (auto wa = store_->queries.GetTenantWhatsApp(ctx, *id)) whatsapp = *wa;
  const auto& l = rep->limits;
  // The fields are filled by position, so their order must follow the struct; two neighbours of
  // one type could be swapped without a compile error.
  kit::WriteJSON(w, 200,
                 answers::PlatformTenantDetail{t->id,
                                               t->name,
                                               t->slug,
                                               t->status,
                                               t->created_at,
                                               l.plan,
                                               assets,
                                               whatsapp,
                                               std::move(users),
                                               {l.transcode_seconds, l.egress_bytes, l.storage_bytes},
                                               rep->usage,
                                               rep->period_start});
}

void TenantsGroup::SetStatus(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  StatusRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  // The comparison is exact: "Active" or a value with blanks around it is refused.
  if (req.status != "active" && req.status != "suspended")
    return kit::WriteError(w, 400, "status must be active or suspended");
  auto n = store_->queries.SetTenantStatus(r.Context(), {*id, req.status});
  if (!n) return kit::WriteError(w, 500, "set status failed");
  // Zero changed rows means there is no such tenant. Returning here keeps the cache, the notice
  // and the audit entry for changes that took place.
  if (*n == 0) return kit::WriteError(w, 404, "tenant not found");
  // Dropped after the write, so that a read in between cannot put the old status back into the
  // cache. Both this pointer and notices_ may be null.
  if (status_cache_) status_cache_->Invalidate(*id);
  if (notices_) notices_->Changed("tenant status");
  kit::AuditPlatform(*store_, log_, r, "platform.tenant.set_status", id->String(),
                     Json::Object({{"status", req.status}}));
  kit::WriteJSON(w, 200, answers::TenantStatusSet{*id, req.status});
}

void TenantsGroup::SetPlan(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  PlanRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  // Starts with the limits from the request; the catalogue branch below replaces them, so p holds
  // what is written in both cases.
  store::UpsertTenantPlanParams p{*id, req.plan, req.transcode_seconds, req.egress_bytes, req.storage_bytes};
  std::string kind;
  if (req.plan == "custom") {
    if (p.transcode_seconds < 0 || p.egress_bytes < 0 || p.storage_bytes < 0)
      return kit::WriteError(w, 400, "limits must be non-negative (0 = unlimited)");
  } else {
    auto cat = store_->queries.GetPlanCatalog(ctx, req.plan);
    if (!cat) return kit::WriteError(w, 400, "plan must be a catalog plan name or \"custom\"");
    // The request's own numbers are ignored here: if it asks for 5 egress bytes and the catalogue
    // plan has 100, then 100 is saved.
    p.transcode_seconds = cat->transcode_seconds;
    p.egress_bytes = cat->egress_bytes;
    p.storage_bytes = cat->storage_bytes;
    kind = cat->kind;
  }
  // Asked before the transaction so that an unknown tenant gets a 404; inside it, any error would
  // end as the 500 below.
  if (auto t = store_->queries.GetTenantByID(ctx, *id); !t) {
    if (t.error().is(store::kNoRows)) return kit::WriteError(w, 404, "tenant not found");
    return kit::WriteError(w, 500, "load failed");
  }
  auto st = store_->WithTenantTx(ctx, *id, [&](store::Queries& q) { return ApplyPlan(q, ctx, *id, p, kind); });
  if (!st) {
    log_.Warn("set tenant plan failed", {{"tenant_id", id->String()}, {"err", st.error().message()}});
    return kit::WriteError(w, 500, "set plan failed");
  }
  kit::AuditPlatform(*store_, log_, r, "platform.tenant.set_plan", id->String(), Json::Object());
  // Answers with the limits from p, which are the saved ones, and not with those of the request.
  kit::WriteJSON(w, 200, answers::TenantPlanSet{*id, req.plan, {p.transcode_seconds, p.egress_bytes, p.storage_bytes}});
}

}  // namespace vostrel::api::platform
