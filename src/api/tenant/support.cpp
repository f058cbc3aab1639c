/*
 * Carries the support conversation between a tenant and the platform's operators. The tenant's
 * handlers take the tenant from the request and work inside tenant transactions; the operator's
 * list the threads or take a tenant from the path, and query the store directly. Fetching a
 * conversation also marks it read for the side that fetched it. Both sides send through
 * ReadMessage and SendSupportMessage, with a different sender name and opposite flags.
 */
#include "api/tenant/support.h"

#include <chrono>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "ratelimit/ratelimit.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
// Compared with std::string::size() after trimming, so it counts bytes: a letter that takes two
// bytes in UTF-8 uses up two of the 4000.
constexpr size_t kMaxMessage = 4000;
// The row limit both sides pass when they load a conversation.
constexpr int32_t kListLimit = 500;

// Filled by position, so the values must keep the field order of answers::SupportMessage; two
// swapped strings would still compile.
answers::SupportMessage MessageJSON(const store::SupportMessage& m) {
  return {m.id, m.sender, m.body, m.created_at, m.author_email, m.author_name, {m.author_id}};
}

answers::SupportMessages MessagesJSON(const std::vector<store::SupportMessage>& rows) {
  answers::SupportMessages out;
  for (auto& m : rows) out.messages.push_back(MessageJSON(m));
  return out;
}

struct MessageBody {
  std::string body;
  VOSTREL_FIELDS(body)
};

// The trimmed text, or nullopt after answering 400.
std::optional<std::string> ReadMessage(ResponseWriter& w, Request& r) {
  MessageBody in;
  if (!kit::DecodeBody(r, in)) {
    kit::WriteError(w, 400, "invalid body");
    return std::nullopt;
  }
  // Trimmed before measuring, so a message of blanks alone is refused and outer blanks do not use
  // up the limit.
  std::string text = kit::TrimSpace(in.body);
  if (text.empty() || text.size() > kMaxMessage) {
    kit::WriteError(w, 400, "message required (1-4000 chars)");
    return std::nullopt;
  }
  return text;
}

// The tenant of an operator route's path; otherwise answers 400.
std::optional<Uuid> PathTenant(ResponseWriter& w, Request& r) {
  auto id = Uuid::Parse(r.PathValue("tenantID"));
  if (!id) kit::WriteError(w, 400, "invalid tenant id");
  return id;
}
}  // namespace

void SupportGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (SupportGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/support/messages", {g.User()}, h(&SupportGroup::ListMessages));
  routes.Handle("POST /v1/support/messages", {g.User(), Guards::CSRF()}, h(&SupportGroup::Send));
  routes.Handle("GET /v1/support/unread", {g.User()}, h(&SupportGroup::Unread));
  // The operator handlers work across tenants or on whichever tenant the path names, so this guard
  // is what restricts them to operators.
  routes.Handle("GET /v1/platform/support", {g.Operator()}, h(&SupportGroup::ListThreads));
  routes.Handle("GET /v1/platform/support/{tenantID}", {g.Operator()}, h(&SupportGroup::GetThread));
  routes.Handle("POST /v1/platform/support/{tenantID}", {g.Operator(), Guards::CSRF()}, h(&SupportGroup::Reply));
}

void SupportGroup::ListMessages(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  std::vector<store::SupportMessage> rows;
  // A GET that needs a writing transaction, because it also marks the messages read. Load and mark
  // succeed together: if the mark fails, the answer is 500 and no messages are sent.
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(rows, q.ListSupportMessages(r.Context(), *tid, kListLimit));
    return q.MarkSupportReadByTenant(r.Context(), *tid);
  });
  if (!st) return kit::WriteError(w, 500, "load failed");
  kit::WriteJSON(w, 200, MessagesJSON(rows));
}

void SupportGroup::Send(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto text = ReadMessage(w, r);
  if (!text) return;
  // Allows 20 messages in 60 seconds, counted per tenant, so its users share the allowance. It
  // runs after ReadMessage, so a refused body does not use any of it.
  if (limiter_ && !limiter_->Allow(r.Context(), ratelimit::Key({"support", "tenant", tid->String()}), 20,
                                   std::chrono::seconds(60))) {
    w.Header().Set("Retry-After", "60");
    return kit::WriteError(w, 429, "too many messages, try again later");
  }
  Uuid actor = kit::ActorID(r);
  // Positional values. The two flags are false, true here and true, false in Reply, so they belong
  // with the sender and must change together with it.
  store::SendSupportMessageParams p{*tid, "tenant", std::nullopt, *text, false, true};
  // A zero actor id leaves the author empty instead of storing a zero id.
  if (!actor.IsZero()) p.author_id = actor;
  store::SupportMessage row;
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.SendSupportMessage(r.Context(), p));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "send failed");
  kit::AuditTenant(audit_, r, "support.message", row.id.String());
  kit::WriteJSON(w, 201, MessageJSON(row));
}

void SupportGroup::Unread(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  int64_t n = 0;
  auto st = store_->WithTenantRead(r.Context(), *tid, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(n, q.CountSupportUnreadForTenant(r.Context(), *tid));
    return Ok();
  });
  // The console's badge: an unreadable count shows as none.
  if (!st) {
    log_.Warn("support: unread count not read", {{"err", st.error().message()}});
    n = 0;
  }
  kit::WriteJSON(w, 200, answers::SupportUnread{n});
}

void SupportGroup::ListThreads(ResponseWriter& w, Request& r) {
  // One query spans all tenants, so no tenant transaction is opened.
  auto rows = store_->queries.ListSupportThreads(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::SupportThreads out;
  for (auto& t : *rows)
    out.threads.push_back(
        {t.tenant_id, t.tenant_name, t.tenant_slug, t.total, t.unread_for_admin, t.last_at, t.last_body});
  kit::WriteJSON(w, 200, out);
}

void SupportGroup::GetThread(ResponseWriter& w, Request& r) {
  auto tid = PathTenant(w, r);
  if (!tid) return;
  // Load and mark are separate calls here, unlike in ListMessages, so a failed mark does not hold
  // back the messages.
  auto rows = store_->queries.ListSupportMessages(r.Context(), *tid, kListLimit);
  if (!rows) return kit::WriteError(w, 500, "load failed");
  // The messages are read; a failed mark leaves them unread for the next look.
  if (auto st = store_->queries.MarkSupportReadByAdmin(r.Context(), *tid); !st)
    log_.Warn("support: thread not marked read", {{"tenant_id", tid->String()}, {"err", st.error().message()}});
  kit::WriteJSON(w, 200, MessagesJSON(*rows));
}

void SupportGroup::Reply(ResponseWriter& w, Request& r) {
  auto tid = PathTenant(w, r);
  if (!tid) return;
  auto text = ReadMessage(w, r);
  if (!text) return;
  // May be empty; the reply is then still sent, without an author and without an audit row.
  auto op = PlatformAdminId(r);
  store::SendSupportMessageParams p{*tid, "admin", op, *text, true, false};
  auto row = store_->queries.SendSupportMessage(r.Context(), p);
  if (!row) return kit::WriteError(w, 500, "send failed");
  if (op) {
    // The audit row's subject is the message id, so the tenant goes into the metadata.
    std::string meta = wire::Json::Object({{"tenant_id", tid->String()}}).Dump();
    // Only logged on failure: the message is already stored, and an error answer would invite the
    // operator to send it twice.
    if (auto st = store_->queries.InsertPlatformAuditEvent(
            r.Context(), {*op, "platform.support.reply", row->id.String(), store::RawJSON{meta}, kit::ClientIP(r)});
        !st)
      log_.Warn("platform audit row not written",
                {{"action", "platform.support.reply"}, {"err", st.error().message()}});
  }
  kit::WriteJSON(w, 201, MessageJSON(*row));
}

}  // namespace vostrel::api
