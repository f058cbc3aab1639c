/*
 * Lets operators maintain the plan catalog and put tenants on its plans. A plan is edited in two
 * halves: Upsert writes the name, label, quotas, price, flags and kind, while StoreLimits writes
 * the over-cap, throttle, expiry and file rules of a plan that already exists. Both answer with
 * the row the store returned, shaped by PlanJson. Deleting is refused while tenants are on the
 * plan, and BulkSetPlan can move them off first. That change runs in a separate transaction for
 * each tenant, so it can succeed for some and fail for others.
 */
#include "api/platform/plans.h"

#include <set>

#include "api/answers/platform_b.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "capabilities/capabilities.h"
#include "store/store.h"
#include "wire/text.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

// The operator's view: it includes archived and public_, which PublicPlanJSON leaves out. Values
// are matched by position, so the order must follow the fields of answers::PlatformPlan.
answers::PlatformPlan PlanJson(const store::PlanCatalog& p) {
  return {p.name,
          p.label,
          p.transcode_seconds,
          p.egress_bytes,
          p.storage_bytes,
          p.price_cents,
          p.sort_order,
          p.archived,
          p.public_,
          p.over_cap_mode,
          p.throttle_bytes_per_sec,
          p.store_expiry_days,
          p.hotlink_allowed,
          p.max_file_size,
          p.grab_allowed,
          p.kind};
}

struct UpsertRequest {
  std::string name, label;
  int64_t transcode_seconds = 0, egress_bytes = 0, storage_bytes = 0, price_cents = 0;
  int32_t sort_order = 0;
  bool archived = false, public_ = false;  // NOLINT(readability-identifier-naming): public is a keyword
  std::string kind;
  // Introspect and FieldNames are paired by position; the ninth pair joins the member public_ to
  // the key "public". A new field has to go into both at the same place, and the array size must
  // grow with it.
  auto Introspect() {
    return std::tie(name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived,
                    public_, kind);
  }
  static constexpr auto FieldNames() {
    return std::array<std::string_view, 10>{"name",          "label",       "transcode_seconds", "egress_bytes",
                                            "storage_bytes", "price_cents", "sort_order",        "archived",
                                            "public",        "kind"};
  }
};

// All six values go into one update, so a limit left at its default here is stored as 0 or false
// rather than kept as it was.
struct StoreLimitsRequest {
  std::string over_cap_mode;
  int64_t throttle_bytes_per_sec = 0;
  int32_t store_expiry_days = 0;
  bool hotlink_allowed = false;
  int64_t max_file_size = 0;
  bool grab_allowed = false;
  VOSTREL_FIELDS(over_cap_mode, throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size, grab_allowed)
};

struct BulkRequest {
  std::string from_plan;
  std::vector<std::string> tenant_ids;
  std::string to_plan;
  VOSTREL_FIELDS(from_plan, tenant_ids, to_plan)
};

// "a-b" and "pro_2" pass; "a", "-ab" and "Pro" do not. The length is tested first because front()
// and back() need a non-empty view.
bool ValidName(std::string_view n) {
  if (n.size() < 2 || n.size() > 40) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(n.front()) || !alnum(n.back())) return false;
  for (char c : n)
    if (!alnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Returns the message of the first rule broken, or nullopt when all hold. It does not trim, so the
// caller has to do that before.
std::optional<std::string> ValidateUpsert(const UpsertRequest& r) {
  if (!ValidName(r.name)) return "name must be 2-40 chars: lowercase letters, digits, - or _";
  if (r.label.size() > 60) return "label too long (max 60)";
  if (r.transcode_seconds < 0 || r.egress_bytes < 0 || r.storage_bytes < 0 || r.price_cents < 0)
    return "limits and price must be non-negative (0 = unlimited / free)";
  if (!r.kind.empty() && r.kind != "store" && r.kind != "stream" && r.kind != "combo")
    return "kind must be store, stream or combo";
  return std::nullopt;
}

}  // namespace

// It does not look at archived or public_, so choosing which plans may be shown is up to the
// caller.
PublicPlanView PublicPlanJSON(const store::PlanCatalog& p) {
  return {p.name,
          p.label,
          p.transcode_seconds,
          p.egress_bytes,
          p.storage_bytes,
          p.price_cents,
          p.sort_order,
          p.over_cap_mode,
          p.throttle_bytes_per_sec,
          p.store_expiry_days,
          p.hotlink_allowed,
          p.max_file_size,
          p.grab_allowed,
          p.kind};
}

// List is the one route here without the CSRF guard, as it changes nothing. The handlers hold the
// bare this pointer, so the group must outlive the routes.
void PlatformPlansGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (PlatformPlansGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/plans", {g.Operator()}, h(&PlatformPlansGroup::List));
  routes.Handle("POST /v1/platform/plans", {g.Operator(), Guards::CSRF()}, h(&PlatformPlansGroup::Upsert));
  routes.Handle("DELETE /v1/platform/plans/{name}", {g.Operator(), Guards::CSRF()}, h(&PlatformPlansGroup::Delete));
  routes.Handle("PUT /v1/platform/plans/{name}/store-limits", {g.Operator(), Guards::CSRF()},
                h(&PlatformPlansGroup::StoreLimits));
  routes.Handle("POST /v1/platform/tenants/bulk-plan", {g.Operator(), Guards::CSRF()},
                h(&PlatformPlansGroup::BulkSetPlan));
}

void PlatformPlansGroup::List(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListPlanCatalog(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::PlatformPlans out;
  for (const auto& p : *rows) out.plans.push_back(PlanJson(p));
  kit::WriteJSON(w, 200, out);
}

void PlatformPlansGroup::Upsert(ResponseWriter& w, Request& r) {
  UpsertRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  // Normalised before validation: " pro " is saved as "pro", and a name of blanks fails the length
  // rule. An empty kind is likewise filled in first, so the row gets "store" and not an empty
  // text.
  req.name = kit::TrimSpace(req.name);
  req.label = kit::TrimSpace(req.label);
  if (req.kind.empty()) req.kind = "store";
  if (auto msg = ValidateUpsert(req)) return kit::WriteError(w, 400, *msg);
  if (req.name == "free") req.archived = false;  // the fallback plan of every tenant stays on offer
  // The store limits are not among these values; they are set through StoreLimits. The answer is
  // built from the returned row, so it shows them as well.
  auto row = store_->queries.UpsertPlanCatalog(r.Context(), {.name = req.name,
                                                             .label = req.label,
                                                             .transcode_seconds = req.transcode_seconds,
                                                             .egress_bytes = req.egress_bytes,
                                                             .storage_bytes = req.storage_bytes,
                                                             .price_cents = req.price_cents,
                                                             .sort_order = req.sort_order,
                                                             .archived = req.archived,
                                                             .public_ = req.public_,
                                                             .kind = req.kind});
  if (!row) return kit::WriteError(w, 500, "save failed");
  kit::AuditPlatform(*store_, log_, r, "platform.plan.upsert", req.name);
  kit::WriteJSON(w, 200, PlanJson(*row));
}

void PlatformPlansGroup::Delete(ResponseWriter& w, Request& r) {
  std::string name = kit::TrimSpace(r.PathValue("name"));
  if (name.empty()) return kit::WriteError(w, 400, "invalid name");
  // No plan can be named so (the database refuses such text): nothing matches.
  if (!wire::CheckText(name)) return kit::WriteError(w, 404, "plan not found");
  if (name == "free") return kit::WriteError(w, 400, "the free plan cannot be deleted");
  const Context& ctx = r.Context();
  auto n = store_->queries.CountTenantsOnPlan(ctx, name);
  if (!n) return kit::WriteError(w, 500, "count failed");
  // The count goes into the answer, so with three tenants left the operator sees 3 and the two
  // ways out. Nothing has been deleted at this point.
  if (*n > 0)
    return kit::WriteJSON(
        w, 409,
        answers::PlanInUse{.error = "plan in use",
                           .hint = "move tenants off this plan (bulk plan-change) or archive it instead",
                           .tenants_on_plan = *n});
  auto gone = store_->queries.DeletePlanCatalog(ctx, name);
  if (!gone) return kit::WriteError(w, 500, "delete failed");
  if (*gone == 0) return kit::WriteError(w, 404, "plan not found");
  kit::AuditPlatform(*store_, log_, r, "platform.plan.delete", name);
  kit::WriteJSON(w, 200, answers::Status{"deleted"});
}

void PlatformPlansGroup::StoreLimits(ResponseWriter& w, Request& r) {
  std::string name = kit::TrimSpace(r.PathValue("name"));
  if (name.empty()) return kit::WriteError(w, 400, "invalid name");
  // No plan can be named so (the database refuses such text): nothing matches.
  if (!wire::CheckText(name)) return kit::WriteError(w, 404, "plan not found");
  StoreLimitsRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  // There is no default here, unlike for the kind in Upsert: an empty mode is refused.
  if (req.over_cap_mode != "throttle" && req.over_cap_mode != "block")
    return kit::WriteError(w, 400, "over_cap_mode must be \"throttle\" or \"block\"");
  if (req.throttle_bytes_per_sec < 0 || req.store_expiry_days < 0 || req.max_file_size < 0)
    return kit::WriteError(w, 400, "byte/day limits must be non-negative (0 = unlimited)");
  auto row = store_->queries.UpdateStorePlanLimits(r.Context(), {.name = name,
                                                                 .over_cap_mode = req.over_cap_mode,
                                                                 .throttle_bytes_per_sec = req.throttle_bytes_per_sec,
                                                                 .store_expiry_days = req.store_expiry_days,
                                                                 .hotlink_allowed = req.hotlink_allowed,
                                                                 .max_file_size = req.max_file_size,
                                                                 .grab_allowed = req.grab_allowed});
  // This route only updates: an unknown name yields no row and a 404, and no plan is created.
  // Other errors are failures of the write itself.
  if (!row) {
    if (row.error().is(store::kNoRows)) return kit::WriteError(w, 404, "plan not found");
    return kit::WriteError(w, 500, "save failed");
  }
  kit::AuditPlatform(*store_, log_, r, "platform.plan.store_limits", name);
  kit::WriteJSON(w, 200, PlanJson(*row));
}

void PlatformPlansGroup::BulkSetPlan(ResponseWriter& w, Request& r) {
  BulkRequest req;
  // The cap is 262144; a UUID with its quotes and comma takes 39 characters, so roughly 6,700
  // tenants fit in one body. from_plan can reach more without listing them.
  if (!kit::DecodeBody(r, req, 256 * 1024)) return kit::WriteError(w, 400, "invalid body");
  std::string to = kit::TrimSpace(req.to_plan), from = kit::TrimSpace(req.from_plan);
  if (to.empty()) return kit::WriteError(w, 400, "to_plan required");
  const Context& ctx = r.Context();
  // Read once, before the loop, so each tenant gets the same figures even if the plan is edited
  // meanwhile.
  auto plan = store_->queries.GetPlanCatalog(ctx, to);
  if (!plan) return kit::WriteError(w, 400, "to_plan is not a catalog plan");
  // A set, so a tenant named twice, or both by id and through from_plan, is changed once. Ids that
  // do not parse are skipped: tenant_ids A, A and "x" with from_plan matching A and B give the
  // targets A and B.
  std::set<Uuid> targets;
  for (const auto& id : req.tenant_ids)
    if (auto u = Uuid::Parse(kit::TrimSpace(id))) targets.insert(*u);
  if (!from.empty()) {
    auto ids = store_->queries.ListTenantIDsOnPlan(ctx, from);
    if (!ids) return kit::WriteError(w, 500, "filter failed");
    targets.insert(ids->begin(), ids->end());
  }
  if (targets.empty()) return kit::WriteError(w, 400, "no tenants matched (provide tenant_ids and/or from_plan)");
  int64_t changed = 0;
  std::vector<std::string> failed;
  for (const Uuid& t : targets) {
    auto st = store_->WithTenantTx(ctx, t, [&](store::Queries& q) -> Status {
      // The quotas are copied from the catalog, then the capabilities are read, adjusted to the
      // plan's kind and written back. All of it shares the tenant's transaction, so the plan and
      // the capabilities change together or not at all.
      VOSTREL_TRY(q.UpsertTenantPlan(ctx, {.tenant_id = t,
                                           .plan = plan->name,
                                           .transcode_seconds = plan->transcode_seconds,
                                           .egress_bytes = plan->egress_bytes,
                                           .storage_bytes = plan->storage_bytes}));
      VOSTREL_ASSIGN(auto caps, q.GetTenantCapabilities(ctx, t));
      return q.SetTenantCapabilities(
          ctx, {.id = t, .capabilities = store::RawJSON{capabilities::ApplyPlanKind(caps.data, plan->kind)}});
    });
    if (st) {
      ++changed;
    } else {
      // The cause goes to the log alone; the answer just lists the tenant's id. The loop carries
      // on with the next tenant.
      log_.Warn("platform: bulk plan change failed for a tenant", {{"tenant", t}, {"err", st.error()}});
      failed.push_back(t.String());
    }
  }
  kit::AuditPlatform(*store_, log_, r, "platform.plan.bulk_change", to);
  answers::BulkPlanChange out{.changed = changed, .to_plan = plan->name};
  // Set only when a tenant failed. The status is 200 either way, so a caller has to look at
  // failed: three targets with one failure give changed 2 and one id.
  if (!failed.empty()) out.failed = std::move(failed);
  kit::WriteJSON(w, 200, out);
}

}  // namespace vostrel::api
