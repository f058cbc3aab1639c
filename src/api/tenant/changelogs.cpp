/*
 * Serves the platform changelog over HTTP: operators create, list, edit and delete entries, and
 * users read the published ones. A write first takes its path id and body, where it has them, then
 * runs the query, then records an audit entry and answers. A failure up to and including the query
 * answers and returns early, so it leaves no audit entry. Create and update answer with the row
 * the query returned, not with the request's own values.
 */
#include "api/tenant/changelogs.h"

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "db/pool.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
// 262144 bytes, far above the 20000 allowed for the body text, so an overlong text within the cap
// gets the precise "body too long" rather than "invalid body".
constexpr int64_t kChangelogBodyCap = 256 * 1024;

// Update passes all four fields on without reading the stored row first, so a PATCH carries the
// full entry, not just the changed parts.
struct ChangelogBody {
  std::string version;
  std::string title;
  std::string body;
  bool published = false;
  VOSTREL_FIELDS(version, title, body, published)
};

// Reads and checks a create or update body; false after answering 400.
bool DecodeChangelog(ResponseWriter& w, Request& r, ChangelogBody& out) {
  if (!kit::DecodeBody(r, out, kChangelogBodyCap)) {
    kit::WriteError(w, 400, "invalid body");
    return false;
  }
  // Trimming comes before the length check: "  1.2  " counts as 3 and is passed on as "1.2", and a
  // version of blanks alone is refused as empty. The body text keeps its whitespace.
  out.version = kit::TrimSpace(out.version);
  out.title = kit::TrimSpace(out.title);
  if (out.version.empty() || out.version.size() > 40) {
    kit::WriteError(w, 400, "version required (1-40 chars)");
    return false;
  }
  if (out.body.size() > 20000) {
    kit::WriteError(w, 400, "body too long");
    return false;
  }
  return true;
}

answers::Changelog ChangelogJSON(const store::Changelog& c) {
  return {.id = c.id,
          .version = c.version,
          .title = c.title,
          .body = c.body,
          .published = c.published,
          .created_at = c.created_at};
}

answers::Changelogs ChangelogsJSON(const std::vector<store::Changelog>& rows) {
  answers::Changelogs out;
  for (auto& c : rows) out.changelogs.push_back(ChangelogJSON(c));
  return out;
}
}  // namespace

void ChangelogsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // The handlers capture this, so the group must outlive the routes it is mounted on.
  auto h = [this](void (ChangelogsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/changelogs", {g.Operator()}, h(&ChangelogsGroup::List));
  routes.Handle("POST /v1/platform/changelogs", {g.Operator(), Guards::CSRF()}, h(&ChangelogsGroup::Create));
  routes.Handle("PATCH /v1/platform/changelogs/{id}", {g.Operator(), Guards::CSRF()}, h(&ChangelogsGroup::Update));
  routes.Handle("DELETE /v1/platform/changelogs/{id}", {g.Operator(), Guards::CSRF()}, h(&ChangelogsGroup::Delete));
  routes.Handle("GET /v1/changelogs", {g.User()}, h(&ChangelogsGroup::Published));
}

void ChangelogsGroup::List(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListChangelogs(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, ChangelogsJSON(*rows));
}

void ChangelogsGroup::Create(ResponseWriter& w, Request& r) {
  ChangelogBody in;
  if (!DecodeChangelog(w, r, in)) return;
  auto row = store_->queries.CreateChangelog(r.Context(), {in.version, in.title, in.body, in.published});
  if (!row) return kit::WriteError(w, 500, "create failed");
  kit::AuditPlatform(*store_, log_, r, "platform.changelog.create", row->id.String());
  kit::WriteJSON(w, 201, ChangelogJSON(*row));
}

void ChangelogsGroup::Update(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  ChangelogBody in;
  if (!DecodeChangelog(w, r, in)) return;
  auto row = store_->queries.UpdateChangelog(r.Context(), {*id, in.version, in.title, in.body, in.published});
  // The no-rows case has to be tested before the general one, or an unknown id would be answered
  // with 500 instead of 404.
  if (!row && row.error().is(db::kNoRows)) return kit::WriteError(w, 404, "changelog not found");
  if (!row) return kit::WriteError(w, 500, "update failed");
  kit::AuditPlatform(*store_, log_, r, "platform.changelog.update", id->String());
  kit::WriteJSON(w, 200, ChangelogJSON(*row));
}

void ChangelogsGroup::Delete(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto n = store_->queries.DeleteChangelog(r.Context(), *id);
  if (!n) return kit::WriteError(w, 500, "delete failed");
  // The query succeeds even when the id matches nothing, so the count decides: 0 gives 404 and
  // skips the audit entry.
  if (*n == 0) return kit::WriteError(w, 404, "changelog not found");
  kit::AuditPlatform(*store_, log_, r, "platform.changelog.delete", id->String());
  kit::WriteJSON(w, 200, answers::Status{"deleted"});
}

void ChangelogsGroup::Published(ResponseWriter& w, Request& r) {
  // What's new is decoration: a list that cannot be read shows as empty.
  std::vector<store::Changelog> rows;
  if (auto got = store_->queries.ListPublishedChangelogs(r.Context())) rows = std::move(*got);
  else log_.Warn("changelogs: published list not read", {{"err", got.error().message()}});
  kit::WriteJSON(w, 200, ChangelogsJSON(rows));
}

}  // namespace vostrel::api
