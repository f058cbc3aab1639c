/*
 * Manages notices that operators write and that guests and tenant users read. Create and update
 * bodies go through one decode-and-validate step before reaching the store, and rows from the
 * different queries go through shared templates to become JSON. Operator writes are audited once
 * the store has accepted them. Users can dismiss a notice and restore it, which is recorded per
 * user and notice. Reads for guests and users degrade to an empty list on a store error, while
 * operator calls report it.
 */
#include "api/tenant/notifications.h"

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "comms/comms.h"
#include "db/pool.h"
#include "store/queries.h"
#include "store/store.h"
#include "wire/times.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
// The times stay text here, so that a malformed one gets its own message instead of failing the
// whole decode.
struct NotificationBody {
  std::string severity;
  std::string audience;
  std::string title;
  std::string body;
  bool active = false;
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  VOSTREL_FIELDS(severity, audience, title, body, active, starts_at, ends_at)
};

// Use this only after ValidateNotification returned an empty message: the times are written while
// checks still run, the other fields only after all have passed.
struct ValidNotification {
  std::string severity, audience, title, body;
  bool active = false;
  std::optional<Time> starts_at, ends_at;
};

// An optional time: nullopt value = unset; false = does not parse.
bool ParseNoticeTime(const std::optional<std::string>& v, std::optional<Time>& out) {
  // Cleared first, so a failed parse leaves no earlier value behind.
  out.reset();
  // Blank text counts as unset, so a form may send "" or spaces for no limit.
  if (!v || kit::TrimSpace(*v).empty()) return true;
  auto t = wire::ParseRFC3339(*v);
  if (!t) return false;
  out = *t;
  return true;
}

// The first failure's message, or "" when the body is valid.
std::string ValidateNotification(const NotificationBody& in, ValidNotification& out) {
  // The match is exact: "Info" is refused, and so is a missing severity, which arrives as an empty
  // string.
  if (in.severity != "info" && in.severity != "warn" && in.severity != "critical")
    return "severity must be info|warn|critical";
  if (in.audience != "guests" && in.audience != "tenants" && in.audience != "all")
    return "audience must be guests|tenants|all";
  // size() counts bytes, not characters: 100 two-byte UTF-8 letters fill the 200 limit exactly,
  // and one more is refused.
  if (in.title.size() > 200) return "title too long";
  if (in.body.size() > 4000) return "body too long";
  if (!ParseNoticeTime(in.starts_at, out.starts_at)) return "invalid starts_at";
  if (!ParseNoticeTime(in.ends_at, out.ends_at)) return "invalid ends_at";
  // Compared only when both ends are set. Equal times pass; a start at 10:00 with an end at 09:59
  // does not.
  if (out.starts_at && out.ends_at && *out.ends_at < *out.starts_at) return "ends_at before starts_at";
  out.severity = in.severity;
  out.audience = in.audience;
  out.title = in.title;
  out.body = in.body;
  out.active = in.active;
  return "";
}

// A template because the queries return different row types; a row only needs members with these
// names.
template <class Row>
answers::Notification NotificationJSON(const Row& n) {
  return {.id = n.id,
          .severity = n.severity,
          .audience = n.audience,
          .title = n.title,
          .body = n.body,
          .active = n.active,
          .created_at = n.created_at,
          .starts_at = n.starts_at,
          .ends_at = n.ends_at};
}

// Keeps the order of the rows. An empty vector gives an answer with no notifications.
template <class Row>
answers::Notifications NotificationsJSON(const std::vector<Row>& rows, bool with_dismissed = false) {
  answers::Notifications out;
  for (auto& n : rows) {
    auto j = NotificationJSON(n);
    // The compile-time test lets row types without a dismissed member use this function too. For
    // rows that have one, the flag is sent only if the caller asks, so it stays unset elsewhere.
    if constexpr (requires { n.dismissed; })
      if (with_dismissed) j.dismissed = std::optional<bool>(n.dismissed);
    out.notifications.push_back(std::move(j));
  }
  return out;
}

answers::Notifications EmptyList() { return {}; }

// Reads and validates a create or update body; false after answering 400.
bool ReadNotification(ResponseWriter& w, Request& r, ValidNotification& out) {
  NotificationBody in;
  if (!kit::DecodeBody(r, in)) {
    kit::WriteError(w, 400, "invalid body");
    return false;
  }
  // The validator's message goes to the client unchanged, so its wording is part of the API's
  // answers.
  if (auto msg = ValidateNotification(in, out); !msg.empty()) {
    kit::WriteError(w, 400, msg);
    return false;
  }
  return true;
}
}  // namespace

void NotificationsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Binds a member function to this group. The handlers keep a raw this, so the group must outlive
  // the routes.
  auto h = [this](void (NotificationsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // The one route without a guard. Of the others, those that change data also carry the CSRF
  // guard, and the GET routes do not.
  routes.Handle("GET /v1/public/notifications", {}, h(&NotificationsGroup::ListPublic));
  routes.Handle("GET /v1/platform/notifications", {g.Operator()}, h(&NotificationsGroup::ListAll));
  routes.Handle("POST /v1/platform/notifications", {g.Operator(), Guards::CSRF()}, h(&NotificationsGroup::Create));
  routes.Handle("PATCH /v1/platform/notifications/{id}", {g.Operator(), Guards::CSRF()},
                h(&NotificationsGroup::Update));
  routes.Handle("DELETE /v1/platform/notifications/{id}", {g.Operator(), Guards::CSRF()},
                h(&NotificationsGroup::Delete));
  routes.Handle("GET /v1/notifications", {g.User()}, h(&NotificationsGroup::ListTenant));
  routes.Handle("GET /v1/notifications/inbox", {g.User()}, h(&NotificationsGroup::Inbox));
  routes.Handle("POST /v1/notifications/{id}/dismiss", {g.User(), Guards::CSRF()}, h(&NotificationsGroup::Dismiss));
  routes.Handle("POST /v1/notifications/{id}/restore", {g.User(), Guards::CSRF()}, h(&NotificationsGroup::Restore));
}

void NotificationsGroup::ListAll(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListAllNotifications(r.Context());
  // An operator sees a failed read as a 500, unlike the banner lists below.
  if (!rows) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, NotificationsJSON(*rows));
}

void NotificationsGroup::Create(ResponseWriter& w, Request& r) {
  ValidNotification v;
  if (!ReadNotification(w, r, v)) return;
  auto row = store_->queries.CreateNotification(
      r.Context(), {v.severity, v.audience, v.title, v.body, v.active, v.starts_at, v.ends_at});
  if (!row) return kit::WriteError(w, 500, "create failed");
  kit::AuditPlatform(*store_, log_, r, "platform.notification.create", row->id.String());
  // Recording is optional and comes after the insert and the audit entry, so a refused notice
  // leaves no trace in either. The recipient is the audience word, such as "tenants", not a single
  // address.
  if (comms_) {
    comms::Entry e;
    e.channel = "notification";
    e.recipient = v.audience;
    e.subject = v.title;
    e.body = v.body;
    e.purpose = "notice";
    e.provider = "in-app";
    // A background context: the notice exists, so its log row should too.
    comms_->Record(Context::Background(), e);
  }
  kit::WriteJSON(w, 201, NotificationJSON(*row));
}

void NotificationsGroup::Update(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  ValidNotification v;
  if (!ReadNotification(w, r, v)) return;
  // Every field is passed from the body, not just the ones the client sent: a PATCH that omits
  // active passes false, and one that omits ends_at passes no end time.
  auto row = store_->queries.UpdateNotification(
      r.Context(), {*id, v.severity, v.audience, v.title, v.body, v.active, v.starts_at, v.ends_at});
  // Must come before the general check below, which would otherwise answer 500 for an unknown id.
  if (!row && row.error().is(db::kNoRows)) return kit::WriteError(w, 404, "notification not found");
  if (!row) return kit::WriteError(w, 500, "update failed");
  kit::AuditPlatform(*store_, log_, r, "platform.notification.update", id->String());
  kit::WriteJSON(w, 200, NotificationJSON(*row));
}

void NotificationsGroup::Delete(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto n = store_->queries.DeleteNotification(r.Context(), *id);
  if (!n) return kit::WriteError(w, 500, "delete failed");
  // The delete itself succeeds when nothing matches, so the row count tells an unknown id apart.
  // Deleting the same notice twice gives 200, then 404, and only the first is audited.
  if (*n == 0) return kit::WriteError(w, 404, "notification not found");
  kit::AuditPlatform(*store_, log_, r, "platform.notification.delete", id->String());
  kit::WriteJSON(w, 200, answers::Status{"deleted"});
}

// The lists below are banners: one that cannot be read shows as none.

void NotificationsGroup::ListTenant(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListTenantNotifications(r.Context(), kit::ActorID(r));
  // The client gets a 200 either way, so the log line is the only sign of a failed read.
  if (!rows) {
    log_.Warn("notifications: tenant list not read", {{"err", rows.error().message()}});
    return kit::WriteJSON(w, 200, EmptyList());
  }
  kit::WriteJSON(w, 200, NotificationsJSON(*rows));
}

void NotificationsGroup::Inbox(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListTenantNotificationsInbox(r.Context(), kit::ActorID(r));
  if (!rows) {
    log_.Warn("notifications: inbox not read", {{"err", rows.error().message()}});
    return kit::WriteJSON(w, 200, EmptyList());
  }
  // The inbox alone asks for the dismissed flag, which lets a client tell dismissed notices from
  // the rest.
  kit::WriteJSON(w, 200, NotificationsJSON(*rows, true));
}

void NotificationsGroup::Dismiss(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  Uuid user = kit::ActorID(r);
  // A zero id means no user to record the dismissal for, so the request stops before the write.
  if (user.IsZero()) return kit::WriteError(w, 401, "unauthorized");
  // No lookup comes first: SQLSTATE 23503, a foreign key violation, reveals the missing notice
  // during the insert itself.
  if (auto st = store_->queries.DismissNotification(r.Context(), {*id, user}); !st) {
    if (st.error().sqlstate() == "23503") return kit::WriteError(w, 404, "notification not found");  // no such notice
    return kit::WriteError(w, 500, "dismiss failed");
  }
  kit::WriteJSON(w, 200, answers::Status{"dismissed"});
}

void NotificationsGroup::Restore(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  Uuid user = kit::ActorID(r);
  if (user.IsZero()) return kit::WriteError(w, 401, "unauthorized");
  auto n = store_->queries.RestoreNotification(r.Context(), {*id, user});
  if (!n) return kit::WriteError(w, 500, "restore failed");
  // Zero rows means this user had no dismissal of that notice, so a second restore in a row gets
  // 404.
  if (*n == 0) return kit::WriteError(w, 404, "notification not dismissed");
  kit::WriteJSON(w, 200, answers::Status{"restored"});
}

void NotificationsGroup::ListPublic(ResponseWriter& w, Request& r) {
  // Takes no user id, since the route is open to callers without a session.
  auto rows = store_->queries.ListPublicNotifications(r.Context());
  if (!rows) {
    log_.Warn("notifications: public list not read", {{"err", rows.error().message()}});
    return kit::WriteJSON(w, 200, EmptyList());
  }
  kit::WriteJSON(w, 200, NotificationsJSON(*rows));
}

}  // namespace vostrel::api
