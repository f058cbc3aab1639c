/*
 * Keeps the changelog entries: platform operators list, create, edit and delete them, and tenant
 * users read the published ones. Create and update pass their body through decodeChangelog, which
 * answers the 400 itself, and every entry sent back is shaped by changelogJSON, so both audiences
 * see the same fields. The operator writes run in a fixed order: validate, write to the store,
 * record the platform audit event, answer. A write that fails therefore leaves no audit event.
 */
#include "api/misc_common.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

namespace {
struct ChangelogBody {
  std::string version;
  std::string title;
  std::string body;
  bool published = false;
  VOSTREL_FIELDS(version, title, body, published)
};

// Reads and checks a create or update body; false after answering 400.
bool decodeChangelog(ResponseWriter& w, Request& r, ChangelogBody& out) {
  // The cap is on the raw JSON, so it sits well above the 20000-byte body limit below: a body of
  // 20000 bytes, each escaped as six, takes 120000 bytes and still fits in 262144.
  if (!misc::readBody(r, 256 * 1024, out)) {
    writeError(w, 400, "invalid body");
    return false;
  }
  // Trimmed before the checks, so a version of blanks only counts as empty and is refused. The
  // title is trimmed as well but may be empty.
  out.version = misc::trimSpace(out.version);
  out.title = misc::trimSpace(out.title);
  // size() counts bytes: a version of 14 three-byte UTF-8 characters is 42 bytes and is refused.
  if (out.version.empty() || out.version.size() > 40) {
    writeError(w, 400, "version required (1-40 chars)");
    return false;
  }
  if (out.body.size() > 20000) {
    writeError(w, 400, "body too long");
    return false;
  }
  return true;
}

wire::Json changelogJSON(const store::Changelog& c) {
  return wire::Json::Object({{"id", c.id.String()},
                             {"version", c.version},
                             {"title", c.title},
                             {"body", c.body},
                             {"published", c.published},
                             {"created_at", wire::Json(c.created_at)}});
}

wire::Json changelogsJSON(const std::vector<store::Changelog>& rows) {
  auto arr = wire::Json::Array();
  for (auto& c : rows) arr.push(changelogJSON(c));
  return wire::Json::Object({{"changelogs", std::move(arr)}});
}
}  // namespace

void Server::mount_changelogs() {
  // Without JWT none of these routes exists, the tenant-facing list included.
  if (!deps_.JWT) return;
  Middleware auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  Middleware op = [this](Handler n) { return platformAuthMiddleware(std::move(n)); };
  handle("GET /v1/platform/changelogs",
         chain([this](ResponseWriter& w, Request& r) { listChangelogsHandler(w, r); }, {op}));
  // The three operator routes that change data add csrfMiddleware; the two GET routes go without
  // it.
  handle("POST /v1/platform/changelogs",
         chain([this](ResponseWriter& w, Request& r) { createChangelogHandler(w, r); }, {op, csrfMiddleware}));
  handle("PATCH /v1/platform/changelogs/{id}",
         chain([this](ResponseWriter& w, Request& r) { updateChangelogHandler(w, r); }, {op, csrfMiddleware}));
  handle("DELETE /v1/platform/changelogs/{id}",
         chain([this](ResponseWriter& w, Request& r) { deleteChangelogHandler(w, r); }, {op, csrfMiddleware}));
  handle("GET /v1/changelogs",
         chain([this](ResponseWriter& w, Request& r) { publishedChangelogsHandler(w, r); }, {auth}));
}

void Server::listChangelogsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListChangelogs(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  misc::answer(w, 200, changelogsJSON(*rows));
}

void Server::createChangelogHandler(ResponseWriter& w, Request& r) {
  ChangelogBody in;
  // decodeChangelog has already written the error, so nothing more may be written to w here.
  if (!decodeChangelog(w, r, in)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto row = deps_.Store->Queries.CreateChangelog(r.Context(), {in.version, in.title, in.body, in.published});
  if (!row) return writeError(w, 500, "create failed");
  // The id is taken from the returned row, since the store's insert is what yields it.
  auditPlatform(r, "platform.changelog.create", row->id.String());
  misc::answer(w, 201, changelogJSON(*row));
}

void Server::updateChangelogHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  ChangelogBody in;
  if (!decodeChangelog(w, r, in)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // All four fields are passed on each update, so a caller sends the whole entry, not just what
  // changed; a PATCH without a version is refused by decodeChangelog.
  auto row = deps_.Store->Queries.UpdateChangelog(r.Context(), {*id, in.version, in.title, in.body, in.published});
  if (!row) return writeError(w, 500, "update failed");
  auditPlatform(r, "platform.changelog.update", id->String());
  misc::answer(w, 200, changelogJSON(*row));
}

void Server::deleteChangelogHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!deps_.Store->Queries.DeleteChangelog(r.Context(), *id)) return writeError(w, 500, "delete failed");
  auditPlatform(r, "platform.changelog.delete", id->String());
  misc::answer(w, 200, wire::Json::Object({{"status", "deleted"}}));
}

void Server::publishedChangelogsHandler(ResponseWriter& w, Request& r) {
  std::vector<store::Changelog> rows;
  // With no store, or when the read fails, rows stays empty and the reader gets 200 with an empty
  // list. The operator list answers 503 or 500 in the same cases.
  if (deps_.Store) {
    auto got = deps_.Store->Queries.ListPublishedChangelogs(r.Context());
    if (got) rows = std::move(*got);
  }
  misc::answer(w, 200, changelogsJSON(rows));
}

}  // namespace vostrel::api
