/*
 * Stores and serves notices that operators write and that guests and tenants read over HTTP.
 * Create and update bodies are decoded into NotificationBody, checked into ValidNotification and
 * then written to the store; rows coming back are turned into JSON by two templates shared by the
 * handlers. The readers' lists turn a missing store or a failed query into an empty list with
 * status 200, while the operator, dismiss and restore handlers report 503 or 500. Successful
 * operator writes are audited after the store has accepted them.
 */
#include "comms/comms.h"
#include "api/misc_common.h"
#include "store/queries.h"
#include "store/store.h"
#include "wire/times.h"

namespace vostrel::api {

namespace misc {
// Does nothing when no Comms dependency is set. It returns no result, so the caller carries on the
// same way whether or not a row was logged.
void commsNotice(const Server& s, const std::string& audience, const std::string& title, const std::string& body) {
  if (!s.deps().Comms) return;
  comms::Entry e;
  e.Channel = "notification";
  // The recipient is a whole group, not one address: createNotificationHandler passes guests,
  // tenants or all.
  e.Recipient = audience;
  e.Subject = title;
  e.Body = body;
  e.Purpose = "notice";
  e.Provider = "in-app";
  // A background context: the notice exists, so its log row should too.
  s.deps().Comms->Record(Context::Background(), e);
}
}  // namespace misc

namespace {
// The request as sent. The times stay text here so that parseNotifTS can tell a blank one from a
// malformed one.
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

// Use this only after validateNotification has returned "". The times are written while checks are
// still running and the other fields after the last check, so a refused body can leave it partly
// filled.
struct ValidNotification {
  std::string severity, audience, title, body;
  bool active = false;
  std::optional<Time> starts_at, ends_at;
};

// An optional time: nullopt value = unset; false = does not parse.
bool parseNotifTS(const std::optional<std::string>& v, std::optional<Time>& out) {
  // Cleared first, so neither the unset nor the failing path can leave an earlier time behind.
  out.reset();
  // Missing, empty and whitespace-only text all mean unset, which counts as success with no time.
  if (!v || misc::trimSpace(*v).empty()) return true;
  auto t = wire::ParseRFC3339(*v);
  if (!t) return false;
  out = *t;
  return true;
}

// The first failure's message, or "" when the body is valid.
std::string validateNotification(const NotificationBody& in, ValidNotification& out) {
  // The match is exact and case-sensitive, so "Info" and an empty severity are both refused.
  if (in.severity != "info" && in.severity != "warn" && in.severity != "critical")
    return "severity must be info|warn|critical";
  if (in.audience != "guests" && in.audience != "tenants" && in.audience != "all")
    return "audience must be guests|tenants|all";
  // size() counts bytes, not characters: 200 bytes pass and 201 fail, and a non-ASCII letter in
  // UTF-8 uses up two or more of them. The body limit below works the same way.
  if (in.title.size() > 200) return "title too long";
  if (in.body.size() > 4000) return "body too long";
  if (!parseNotifTS(in.starts_at, out.starts_at)) return "invalid starts_at";
  if (!parseNotifTS(in.ends_at, out.ends_at)) return "invalid ends_at";
  // The order matters only when both times are set. A start of 10:00 with an end of 09:59 is
  // refused, while an end equal to the start passes.
  if (out.starts_at && out.ends_at && *out.ends_at < *out.starts_at) return "ends_at before starts_at";
  out.severity = in.severity;
  out.audience = in.audience;
  out.title = in.title;
  out.body = in.body;
  out.active = in.active;
  return "";
}

// A template because it relies only on field names, so any row type with these fields will do,
// whichever query produced it.
template <class Row>
wire::Json notificationJSON(const Row& n) {
  auto j = wire::Json::Object({{"id", n.id.String()},
                               {"severity", n.severity},
                               {"audience", n.audience},
                               {"title", n.title},
                               {"body", n.body},
                               {"active", n.active},
                               {"created_at", wire::Json(n.created_at)}});
  // An unset time leaves its key out altogether instead of sending null, so clients must test for
  // the key's presence.
  if (n.starts_at) j.add("starts_at", wire::Json(*n.starts_at));
  if (n.ends_at) j.add("ends_at", wire::Json(*n.ends_at));
  return j;
}

// Wraps the rows in an object under "notifications". The dismissed flag is added only if the
// caller asks for it and the row type has such a field.
template <class Row>
wire::Json notificationsJSON(const std::vector<Row>& rows, bool with_dismissed = false) {
  auto arr = wire::Json::Array();
  for (auto& n : rows) {
    auto j = notificationJSON(n);
    // Checked at compile time: a row type without the field drops the access below, which would
    // otherwise not compile for it.
    if constexpr (requires { n.dismissed; })
      if (with_dismissed) j.add("dismissed", n.dismissed);
    arr.push(std::move(j));
  }
  return wire::Json::Object({{"notifications", std::move(arr)}});
}

// Has the same shape as notificationsJSON with no rows, so clients find an array under the key in
// either case.
wire::Json emptyList() { return wire::Json::Object({{"notifications", wire::Json::Array()}}); }

// Reads and validates a create or update body; false after answering 400.
bool readNotification(ResponseWriter& w, Request& r, ValidNotification& out) {
  NotificationBody in;
  if (!misc::readBody(r, misc::kBodyCap, in)) {
    writeError(w, 400, "invalid body");
    return false;
  }
  // A non-empty message is the failure case here, and its text goes to the client unchanged.
  if (auto msg = validateNotification(in, out); !msg.empty()) {
    writeError(w, 400, msg);
    return false;
  }
  return true;
}
}  // namespace

// The handlers capture this, so the Server must outlive the routes registered here.
void Server::mount_notifications() {
  handle("GET /v1/public/notifications",
         [this](ResponseWriter& w, Request& r) { publicNotificationsHandler(w, r); });
  // Without a JWT dependency only the public list above is mounted; the operator and tenant routes
  // below do not exist at all.
  if (!deps_.JWT) return;
  Middleware auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  Middleware op = [this](Handler n) { return platformAuthMiddleware(std::move(n)); };
  handle("GET /v1/platform/notifications",
         chain([this](ResponseWriter& w, Request& r) { listPlatformNotificationsHandler(w, r); }, {op}));
  // Routes that change something carry csrfMiddleware besides the identity check; the GET routes
  // carry the identity check alone.
  handle("POST /v1/platform/notifications",
         chain([this](ResponseWriter& w, Request& r) { createNotificationHandler(w, r); }, {op, csrfMiddleware}));
  handle("PATCH /v1/platform/notifications/{id}",
         chain([this](ResponseWriter& w, Request& r) { updateNotificationHandler(w, r); }, {op, csrfMiddleware}));
  handle("DELETE /v1/platform/notifications/{id}",
         chain([this](ResponseWriter& w, Request& r) { deleteNotificationHandler(w, r); }, {op, csrfMiddleware}));
  handle("GET /v1/notifications",
         chain([this](ResponseWriter& w, Request& r) { tenantNotificationsHandler(w, r); }, {auth}));
  handle("GET /v1/notifications/inbox",
         chain([this](ResponseWriter& w, Request& r) { inboxNotificationsHandler(w, r); }, {auth}));
  handle("POST /v1/notifications/{id}/dismiss",
         chain([this](ResponseWriter& w, Request& r) { dismissNotificationHandler(w, r); }, {auth, csrfMiddleware}));
  handle("POST /v1/notifications/{id}/restore",
         chain([this](ResponseWriter& w, Request& r) { restoreNotificationHandler(w, r); }, {auth, csrfMiddleware}));
}

// Unlike the readers' lists, this one reports a failure, so an operator does not mistake it for
// having no notices.
void Server::listPlatformNotificationsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListAllNotifications(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  misc::answer(w, 200, notificationsJSON(*rows));
}

void Server::createNotificationHandler(ResponseWriter& w, Request& r) {
  ValidNotification v;
  // The 400 has already been written at this point, so the handler must return without answering
  // again.
  if (!readNotification(w, r, v)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // The values are matched by position. Several neighbours are strings, so swapping title and
  // body, say, would still compile.
  auto row = deps_.Store->Queries.CreateNotification(
      r.Context(), {v.severity, v.audience, v.title, v.body, v.active, v.starts_at, v.ends_at});
  if (!row) return writeError(w, 500, "create failed");
  // Audit entry and comms row come after the insert, so a failed create leaves neither. The audit
  // entry also needs the id from the new row.
  auditPlatform(r, "platform.notification.create", row->id.String());
  misc::commsNotice(*this, v.audience, v.title, v.body);
  misc::answer(w, 201, notificationJSON(*row));
}

// The body goes through the same checks as a create, so even a change of title alone must carry a
// valid severity and audience. Unlike a create, an update adds no comms row.
void Server::updateNotificationHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  ValidNotification v;
  if (!readNotification(w, r, v)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // Every field is passed on, whether or not the client meant to change it: a body without ends_at
  // passes an unset end.
  auto row = deps_.Store->Queries.UpdateNotification(
      r.Context(), {*id, v.severity, v.audience, v.title, v.body, v.active, v.starts_at, v.ends_at});
  if (!row) return writeError(w, 500, "update failed");
  auditPlatform(r, "platform.notification.update", id->String());
  misc::answer(w, 200, notificationJSON(*row));
}

void Server::deleteNotificationHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!deps_.Store->Queries.DeleteNotification(r.Context(), *id)) return writeError(w, 500, "delete failed");
  auditPlatform(r, "platform.notification.delete", id->String());
  misc::answer(w, 200, wire::Json::Object({{"status", "deleted"}}));
}

// The actor's id goes into the query, and the rows are sent without the dismissed flag.
void Server::tenantNotificationsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return misc::answer(w, 200, emptyList());
  auto rows = deps_.Store->Queries.ListTenantNotifications(r.Context(), actorID(r));
  if (!rows) return misc::answer(w, 200, emptyList());
  misc::answer(w, 200, notificationsJSON(*rows));
}

void Server::inboxNotificationsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return misc::answer(w, 200, emptyList());
  auto rows = deps_.Store->Queries.ListTenantNotificationsInbox(r.Context(), actorID(r));
  if (!rows) return misc::answer(w, 200, emptyList());
  // The true asks for the dismissed flag on each row, which is how this answer differs from the
  // plain tenant list.
  misc::answer(w, 200, notificationsJSON(*rows, true));
}

void Server::dismissNotificationHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  Uuid user = actorID(r);
  // A dismissal is stored per user, so a request without an actor id is turned away before the
  // store is touched.
  if (user.IsZero()) return writeError(w, 401, "unauthorized");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (auto st = deps_.Store->Queries.DismissNotification(r.Context(), {*id, user}); !st) {
    // 23503 is the SQL state for a foreign key violation. Letting the insert fail this way spares
    // a separate lookup of the notice beforehand.
    if (st.error().sqlstate() == "23503") return writeError(w, 404, "notification not found");  // no such notice
    return writeError(w, 500, "dismiss failed");
  }
  misc::answer(w, 200, wire::Json::Object({{"status", "dismissed"}}));
}

void Server::restoreNotificationHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  Uuid user = actorID(r);
  if (user.IsZero()) return writeError(w, 401, "unauthorized");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // The result has two layers: n tells whether the query ran, *n how many dismissals it affected.
  // Zero means this user had none for that notice, so it becomes a 404 and not a 500.
  auto n = deps_.Store->Queries.RestoreNotification(r.Context(), {*id, user});
  if (!n) return writeError(w, 500, "restore failed");
  if (*n == 0) return writeError(w, 404, "notification not dismissed");
  misc::answer(w, 200, wire::Json::Object({{"status", "restored"}}));
}

void Server::publicNotificationsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return misc::answer(w, 200, emptyList());
  auto rows = deps_.Store->Queries.ListPublicNotifications(r.Context());
  if (!rows) return misc::answer(w, 200, emptyList());
  misc::answer(w, 200, notificationsJSON(*rows));
}

}  // namespace vostrel::api
