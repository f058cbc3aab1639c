/*
 * Carries the support conversation between a tenant and the platform's admins. Tenant handlers
 * take the tenant from the request context and work inside WithTenantTx, while the admin handlers
 * use Store->Queries directly, with the tenant id from the path where one thread is meant. Both
 * sides share readMessage for input and messageJSON for output, and opening a thread marks it read
 * for the side that opened it. Tenant messages are audited through misc::tenantAudit, admin
 * replies through a platform audit event.
 */
#include "audit/audit.h"
#include "api/misc_common.h"
#include "ratelimit/ratelimit.h"
#include "store/queries.h"
#include "store/store.h"
#include "tenant/tenant.h"

namespace vostrel::api {

namespace misc {
// Fills in tenant, actor and client address from the request, so callers supply only what happened
// and to what. A request without a tenant is silently not logged.
void tenantAudit(const Server& s, Request& r, const std::string& action, const std::string& target,
                 std::optional<wire::Json> metadata) {
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return;
  audit::Log(s.deps().Audit, r.Context(), action, target, clientIP(r), tid, actorID(r), metadata);
}
}  // namespace misc

namespace {
// Compared with std::string::size, so it counts bytes: 2000 two-byte UTF-8 letters fill it.
constexpr size_t kMaxMessage = 4000;
// Both the tenant's and the admin's view of a thread pass this limit, and neither offers an
// offset.
constexpr int32_t kListLimit = 500;

wire::Json messageJSON(const store::SupportMessage& m) {
  auto j = wire::Json::Object({{"id", m.id.String()},
                               {"sender", m.sender},
                               {"body", m.body},
                               {"created_at", wire::Json(m.created_at)},
                               {"author_email", m.author_email},
                               {"author_name", m.author_name}});
  // Omitted when the message has no author id, as happens when a tenant request carries a zero
  // actor.
  if (m.author_id) j.add("author_id", m.author_id->String());
  return j;
}

wire::Json messagesJSON(const std::vector<store::SupportMessage>& rows) {
  auto arr = wire::Json::Array();
  for (auto& m : rows) arr.push(messageJSON(m));
  return wire::Json::Object({{"messages", std::move(arr)}});
}

struct MessageBody {
  std::string body;
  VOSTREL_FIELDS(body)
};

// The trimmed text, or nullopt after answering 400.
std::optional<std::string> readMessage(ResponseWriter& w, Request& r) {
  // On nullopt the 400 has already been written, so the caller must return without answering
  // again.
  MessageBody in;
  if (!misc::readBody(r, misc::kBodyCap, in)) {
    writeError(w, 400, "invalid body");
    return std::nullopt;
  }
  // Trimming comes before the length test: surrounding blanks do not count towards the limit, and
  // a message of blanks alone is refused as empty.
  std::string text = misc::trimSpace(in.body);
  if (text.empty() || text.size() > kMaxMessage) {
    writeError(w, 400, "message required (1-4000 chars)");
    return std::nullopt;
  }
  return text;
}
}  // namespace

// Two separate logins are used: auth for the tenant's routes and op for the platform's. Both POST
// routes add the CSRF check, and the tenant routes ask for no particular role.
void Server::mount_support() {
  if (!deps_.JWT) return;
  Middleware auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  Middleware op = [this](Handler n) { return platformAuthMiddleware(std::move(n)); };
  handle("GET /v1/support/messages",
         chain([this](ResponseWriter& w, Request& r) { listSupportMessagesHandler(w, r); }, {auth}));
  handle("POST /v1/support/messages",
         chain([this](ResponseWriter& w, Request& r) { sendSupportMessageHandler(w, r); }, {auth, csrfMiddleware}));
  handle("GET /v1/support/unread", chain([this](ResponseWriter& w, Request& r) { supportUnreadHandler(w, r); }, {auth}));
  handle("GET /v1/platform/support",
         chain([this](ResponseWriter& w, Request& r) { listSupportThreadsHandler(w, r); }, {op}));
  handle("GET /v1/platform/support/{tenantID}",
         chain([this](ResponseWriter& w, Request& r) { getSupportThreadHandler(w, r); }, {op}));
  handle("POST /v1/platform/support/{tenantID}",
         chain([this](ResponseWriter& w, Request& r) { replySupportThreadHandler(w, r); }, {op, csrfMiddleware}));
}

void Server::listSupportMessagesHandler(ResponseWriter& w, Request& r) {
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  std::vector<store::SupportMessage> rows;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    // The rows are fetched before they are marked, within one transaction. If marking fails the
    // whole request answers 500, unlike the admin view, which shows the messages regardless.
    VOSTREL_ASSIGN(rows, q.ListSupportMessages(r.Context(), tid, kListLimit));
    return q.MarkSupportReadByTenant(r.Context(), tid);
  });
  if (!st) return writeError(w, 500, "load failed");
  misc::answer(w, 200, messagesJSON(rows));
}

void Server::sendSupportMessageHandler(ResponseWriter& w, Request& r) {
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  // Validated before the rate limiter is asked, so a refused message does not use up the tenant's
  // allowance.
  auto text = readMessage(w, r);
  if (!text) return;
  // The key holds the tenant and not the user, so all of a tenant's users share 20 messages per 60
  // seconds. With no limiter configured there is no limit.
  if (deps_.RateLimiter &&
      !deps_.RateLimiter->Allow(r.Context(), ratelimit::Key({"support", "tenant", tid.String()}), 20,
                                std::chrono::seconds(60))) {
    w.Header().Set("Retry-After", "60");
    return writeError(w, 429, "too many messages, try again later");
  }
  if (!deps_.Store) return writeError(w, 503, "not configured");
  Uuid actor = actorID(r);
  // The two closing flags mirror those of the admin reply, which passes true, false. The values
  // are positional, so a change to the order of the struct's fields must be followed in both
  // places.
  store::SendSupportMessageParams p{tid, "tenant", std::nullopt, *text, false, true};
  // A zero id means no known user, and the author is then left unset instead of being stored as a
  // zero id.
  if (!actor.IsZero()) p.author_id = actor;
  store::SupportMessage row;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.SendSupportMessage(r.Context(), p));
    return Ok();
  });
  if (!st) return writeError(w, 500, "send failed");
  // Reached only once the message is stored; no metadata is passed, so the text stays out of the
  // audit call.
  misc::tenantAudit(*this, r, "support.message", row.id.String(), std::nullopt);
  misc::answer(w, 201, messageJSON(row));
}

// Answers 0 with status 200 when the store is missing or the count fails, so a counter in a page
// does not turn into an error. Only a missing tenant is refused.
void Server::supportUnreadHandler(ResponseWriter& w, Request& r) {
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  int64_t n = 0;
  if (deps_.Store) {
    auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(n, q.CountSupportUnreadForTenant(r.Context(), tid));
      return Ok();
    });
    if (!st) n = 0;
  }
  misc::answer(w, 200, wire::Json::Object({{"unread", n}}));
}

// Takes no tenant from the request, since this is the admins' list of threads with their totals
// and unread counts.
void Server::listSupportThreadsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListSupportThreads(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  auto arr = wire::Json::Array();
  for (auto& t : *rows)
    arr.push(wire::Json::Object({{"tenant_id", t.tenant_id.String()},
                                 {"tenant_name", t.tenant_name},
                                 {"tenant_slug", t.tenant_slug},
                                 {"total", t.total},
                                 {"unread_for_admin", t.unread_for_admin},
                                 {"last_at", wire::Json(t.last_at)},
                                 {"last_body", t.last_body}}));
  misc::answer(w, 200, wire::Json::Object({{"threads", std::move(arr)}}));
}

void Server::getSupportThreadHandler(ResponseWriter& w, Request& r) {
  auto tid = misc::pathUUID(r, "tenantID");
  if (!tid) return writeError(w, 400, "invalid tenant id");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // Runs without a tenant transaction, because the tenant comes from the path and not from the
  // login.
  auto rows = deps_.Store->Queries.ListSupportMessages(r.Context(), *tid, kListLimit);
  if (!rows) return writeError(w, 500, "load failed");
  (void)deps_.Store->Queries.MarkSupportReadByAdmin(r.Context(), *tid);
  // The result of marking the thread read was ignored, so the admin gets the messages even if that
  // step failed.
  misc::answer(w, 200, messagesJSON(*rows));
}

void Server::replySupportThreadHandler(ResponseWriter& w, Request& r) {
  auto tid = misc::pathUUID(r, "tenantID");
  if (!tid) return writeError(w, 400, "invalid tenant id");
  auto text = readMessage(w, r);
  if (!text) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // May be unset. The reply is then stored without an author and the audit event below is skipped,
  // as that event needs an admin id.
  auto op = platformAdminID(r);
  store::SendSupportMessageParams p{*tid, "admin", op, *text, true, false};
  auto row = deps_.Store->Queries.SendSupportMessage(r.Context(), p);
  if (!row) return writeError(w, 500, "send failed");
  if (op) {
    // Names the tenant in the metadata because the event's target is the message id. The insert's
    // result is ignored: the reply is already stored, and an error here would invite sending it
    // twice.
    std::string meta = wire::Json::Object({{"tenant_id", tid->String()}}).Dump();
    (void)deps_.Store->Queries.InsertPlatformAuditEvent(
        r.Context(), {*op, "platform.support.reply", row->id.String(), store::RawJSON{meta}, clientIP(r)});
  }
  misc::answer(w, 201, messageJSON(*row));
}

}  // namespace vostrel::api
