#include "api/platform/dmca.h"

#include "api/answers/platform_b.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/platform/common.h"
#include "email/email.h"
#include "playgate/playgate.h"
#include "store/store.h"
#include "wire/text.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {
// Compared with std::string::size, so it counts bytes after trimming: 2001 two-byte UTF-8 letters
// make 4002 bytes and are refused.
constexpr size_t kMaxReason = 4000;
// PostgreSQL's SQLSTATE for a unique constraint violation. Create reads it as another active
// takedown having got in first.
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kJobsTakenDown = "the asset was taken down by the platform";

struct DmcaRequest {
  std::string tenant_id, asset_id, complainant, reason;
  VOSTREL_FIELDS(tenant_id, asset_id, complainant, reason)
};

}  // namespace

void DmcaGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (DmcaGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Routes that change state also pass the CSRF guard; the two lists need only the operator guard.
  const std::vector<http::Middleware> read{g.Operator()}, write{g.Operator(), Guards::CSRF()};
  routes.Handle("GET /v1/platform/dmca", read, h(&DmcaGroup::List));
  routes.Handle("POST /v1/platform/dmca", write, h(&DmcaGroup::Create));
  routes.Handle("POST /v1/platform/dmca/{id}/revert", write, h(&DmcaGroup::Revert));
  routes.Handle("GET /v1/platform/dmca/reports", read, h(&DmcaGroup::ListReports));
  routes.Handle("POST /v1/platform/dmca/reports/{id}/dismiss", write, h(&DmcaGroup::DismissReport));
}

// Best effort: with no mail sender, no owner address or a failed lookup it returns quietly, and a
// failed send is only logged. It returns nothing to its callers, so mail trouble can't change
// their answer. The reason text is used only when removed is true.
void DmcaGroup::NotifyOwner(const Context& ctx, const Uuid& tenant, const std::string& asset_name,
                            const std::string& reason, bool removed) {
  if (!mail_) return;
  auto to = store_->queries.GetTenantOwnerEmail(ctx, tenant);
  if (!to || to->empty()) return;
  std::string subject, body;
  if (removed) {
    subject = "Content removed - copyright takedown";
    body = "A copyright takedown notice was received for your content " + wire::Quote(asset_name) +
           ".\n\nIt has been disabled and is no longer accessible.\n\nReason / notice details:\n" + reason +
           "\n\nIf you believe this is a mistake, reply to this email or contact support through your dashboard.";
  } else {
    subject = "Content restored - takedown reverted";
    body = "The takedown on your content " + wire::Quote(asset_name) + " has been reverted. It is accessible again.";
  }
  if (auto st = mail_->Send(*to, subject, body); !st)
    log_.Warn("dmca notice not sent", {{"tenant_id", tenant.String()}, {"err", st.error().message()}});
}

void DmcaGroup::Create(ResponseWriter& w, Request& r) {
  DmcaRequest req;
  if (!kit::DecodeBody(r, req, 256 * 1024)) return kit::WriteError(w, 400, "invalid body");
  auto tenant = Uuid::Parse(kit::TrimSpace(req.tenant_id));
  if (!tenant) return kit::WriteError(w, 400, "invalid tenant id");
  auto asset = Uuid::Parse(kit::TrimSpace(req.asset_id));
  if (!asset) return kit::WriteError(w, 400, "invalid asset id");
  std::string reason = kit::TrimSpace(req.reason);
  if (reason.empty() || reason.size() > kMaxReason) return kit::WriteError(w, 400, "reason required (1-4000 chars)");
  const Context& ctx = r.Context();

  // Switch-off and record commit together or not at all.
  enum class Refusal { kNone, kNoAsset, kActive, kDisable, kRecord } refusal = Refusal::kNone;
  // Filled inside the transaction's lambda and read after it. Both hold meaningful values only
  // when st is ok.
  std::string asset_name;
  store::DmcaTakedown record;
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    auto master = q.GetAssetMaster(ctx, {*asset, *tenant});
    // The comma expression sets refusal and then returns the failure, so the code after the
    // transaction can pick the HTTP status without parsing error text. The lookup takes both asset
    // and tenant, so a mismatched pair ends in 404.
    if (!master) return refusal = Refusal::kNoAsset, Fail(master.error());
    asset_name = master->name;
    auto active = q.CountActiveDmcaByAsset(ctx, *asset);
    // An early check that gives the common duplicate its 409. It can't settle a race, since two
    // requests may both count 0 here; the insert below decides that case.
    if (active && *active > 0) return refusal = Refusal::kActive, Fail("active takedown");
    // Zero updated rows counts as a failure as well as an error does, so no takedown is recorded
    // for an asset that was not switched off.
    auto off = q.SetAssetEnabled(ctx, {*asset, *tenant, false});
    if (!off || *off == 0) return refusal = Refusal::kDisable, Fail(off ? Error("no asset row") : off.error());
    // Its jobs stop: a worker running one hears of it and keeps nothing.
    auto failed = q.FailAssetJobs(ctx, {*asset, *tenant, kJobsTakenDown});
    if (!failed) return refusal = Refusal::kRecord, Fail(failed.error());
    auto rec = q.CreateDmcaTakedown(ctx, {*tenant, *asset, asset_name, kit::TrimSpace(req.complainant), reason});
    if (!rec) {
      // The loser of a race lands here: its insert breaks the unique rule, it answers 409 like the
      // early check, and the failure undoes its switch-off and job changes.
      refusal = rec.error().sqlstate() == kUniqueViolation ? Refusal::kActive : Refusal::kRecord;
      return Fail(rec.error());
    }
    record = std::move(*rec);
    return Ok();
  });
  if (!st) {
    // Each refusal either answers inside the switch or breaks out to the "disable failed" answer.
    // kNone with a failed st means that no step in the lambda refused, for example when the
    // transaction itself could not begin or commit; it answers 500.
    switch (refusal) {
      case Refusal::kNoAsset:
        return kit::WriteError(w, 404, "asset not found for that tenant");
      case Refusal::kActive:
        return kit::WriteError(w, 409, "this asset already has an active takedown");
      case Refusal::kDisable:
        break;
      case Refusal::kRecord:
      case Refusal::kNone:
        log_.Warn("dmca takedown failed", {{"asset_id", asset->String()}, {"err", st.error().message()}});
        return kit::WriteError(w, 500, "record failed");
    }
    log_.Warn("dmca takedown failed", {{"asset_id", asset->String()}, {"err", st.error().message()}});
    return kit::WriteError(w, 500, "disable failed");
  }
  // Notifier and mail come after the transaction, so neither announces a takedown that was rolled
  // back.
  if (notices_) notices_->Changed("dmca takedown");
  NotifyOwner(ctx, *tenant, asset_name, reason, true);
  kit::AuditPlatform(*store_, log_, r, "platform.dmca.takedown", record.id.String(),
                     Json::Object({{"tenant_id", tenant->String()}, {"asset_id", asset->String()}}));
  kit::WriteJSON(w, 201, answers::TakedownMade{record.id, record.status, asset_name});
}

void DmcaGroup::Revert(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  // Read outside the transaction because its tenant_id is needed to open one. The row may change
  // before then, so whether it can still be reverted is decided by the update's row count, not by
  // this copy.
  auto d = store_->queries.GetDmcaTakedown(ctx, *id);
  if (!d) return kit::WriteError(w, 404, "takedown not found");
  // Record and switch-on commit together: a failed switch-on keeps the
  // takedown active and answers the failure.
  bool already = false;
  auto st = store_->WithTenantTx(ctx, d->tenant_id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.RevertDmcaTakedown(ctx, *id));
    // Zero rows means the takedown was no longer active, for example when a second operator
    // reverted it first. Failing here skips the switch-on, so a repeated revert can't enable an
    // asset again.
    if (rows == 0) return already = true, Fail("already reverted");
    VOSTREL_ASSIGN(auto on, q.SetAssetEnabled(ctx, {d->asset_id, d->tenant_id, true}));
    // An asset deleted since the takedown has nothing to switch on.
    if (on == 0) log_.Info("dmca revert: asset gone", {{"asset_id", d->asset_id.String()}});
    return Ok();
  });
  // Must be tested before st: an already reverted takedown also leaves st failed, and would
  // otherwise be logged and answered as a 500.
  if (already) return kit::WriteError(w, 409, "already reverted");
  if (!st) {
    log_.Warn("dmca revert failed", {{"takedown_id", id->String()}, {"err", st.error().message()}});
    return kit::WriteError(w, 500, "revert failed");
  }
  if (notices_) notices_->Changed("dmca revert");
  // Uses the asset name stored with the takedown, so the mail can name the asset even if it has
  // since been deleted.
  NotifyOwner(ctx, d->tenant_id, d->asset_name, d->reason, false);
  kit::AuditPlatform(*store_, log_, r, "platform.dmca.revert", id->String(),
                     Json::Object({{"tenant_id", d->tenant_id.String()}, {"asset_id", d->asset_id.String()}}));
  kit::WriteJSON(w, 200, answers::Status{"reverted"});
}

void DmcaGroup::List(ResponseWriter& w, Request& r) {
  auto [limit, offset] = Window(r, 100, 500);
  auto rows = store_->queries.ListDmcaTakedowns(r.Context(), limit, offset);
  if (!rows) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, answers::DmcaTakedowns{answers::FromRows<answers::DmcaTakedown>(*rows)});
}

void DmcaGroup::ListReports(ResponseWriter& w, Request& r) {
  auto [limit, offset] = Window(r, 100, 500);
  auto rows = store_->queries.ListDmcaReports(r.Context(), {limit, offset});
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::DmcaReports out;
  // A report may have no tenant; its tenant_id then goes out as an empty string.
  for (const auto& d : *rows)
    out.reports.push_back({d.id, d.asset_id, d.tenant_id ? d.tenant_id->String() : "", d.tenant_name, d.asset_name,
                           d.reporter, d.reason, d.status, d.created_at});
  kit::WriteJSON(w, 200, out);
}

void DmcaGroup::DismissReport(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  // The update's row count doubles as the existence check, so an id that matches nothing gets a
  // 404 and leaves no audit row.
  auto rows = store_->queries.MarkDmcaReportHandled(r.Context(), {*id, "dismissed"});
  if (!rows || *rows == 0) return kit::WriteError(w, 404, "report not found");
  kit::AuditPlatform(*store_, log_, r, "platform.dmca.report_dismiss", id->String(), Json::Object());
  kit::WriteJSON(w, 200, answers::Status{"dismissed"});
}

}  // namespace vostrel::api::platform
