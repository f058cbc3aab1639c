/*
 * Serves the sections of the about page: tenants read the active ones, platform operators list,
 * create, edit, switch, delete and reorder them. A write handler checks the path id and the body,
 * then that a store is configured, runs its queries, records an audit entry and answers with JSON.
 * Create and update share one path, readAbout to validateAbout to slugifyAbout, which rewrites the
 * body in place, so what reaches the store is the cleaned title and slug.
 */
#include "api/misc_common.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

// A slug: trimmed, lower-cased, every run of characters outside a-z and 0-9
// one "-", no "-" at either end.
std::string slugifyAbout(std::string_view text) {
  std::string low = misc::toLower(misc::trimSpace(text));
  std::string out;
  bool sep = false;
  for (char c : low) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A separator is only remembered in sep and gets written just before the next kept
      // character, once out holds something. That drops it at both ends and folds runs into one: "
      // Hello,  World! " gives "hello-world", and "!!!" gives an empty string, which the caller
      // has to handle.
      if (sep && !out.empty()) out.push_back('-');
      sep = false;
      out.push_back(c);
    } else {
      sep = true;
    }
  }
  return out;
}

namespace {
// The body of both create and update. validateAbout changes slug and title but leaves body as it
// was sent.
struct AboutBody {
  std::string slug;
  std::string title;
  std::string body;
  VOSTREL_FIELDS(slug, title, body)
};
struct ActiveBody {
  bool active = false;
  VOSTREL_FIELDS(active)
};
struct OrderBody {
  std::vector<std::string> ids;
  VOSTREL_FIELDS(ids)
};

// Checks the body and fills the stored title and slug; the message of the first failure, else "".
std::string validateAbout(AboutBody& in) {
  in.title = misc::trimSpace(in.title);
  // The size is taken after trimming and counts bytes, so outer blanks don't use up the limit but
  // a two-byte character takes two of the 120.
  if (in.title.empty() || in.title.size() > 120) return "title required (1-120 chars)";
  if (in.body.size() > 20000) return "body too long";
  // A slug sent by the client is normalised like one made from the title. Only a blank slug falls
  // back to the title: "!!!" is not blank, so it slugifies to nothing and ends as "section" on the
  // next line, as does a missing slug with a title that has no usable characters.
  in.slug = misc::trimSpace(in.slug).empty() ? slugifyAbout(in.title) : slugifyAbout(in.slug);
  if (in.slug.empty()) in.slug = "section";
  return "";
}

// Decodes and validates; false after answering 400.
bool readAbout(ResponseWriter& w, Request& r, AboutBody& in) {
  if (!misc::readBody(r, misc::kBodyCap, in)) {
    writeError(w, 400, "invalid body");
    return false;
  }
  // validateAbout must run before the caller touches the store, since it is the step that fills in
  // the slug. The caller returns at once on false, because the answer has been written by then.
  if (auto msg = validateAbout(in); !msg.empty()) {
    writeError(w, 400, msg);
    return false;
  }
  return true;
}

// Tenants and operators get this same shape, so a field added here also shows up in GET /v1/about.
wire::Json aboutJSON(const store::AboutSection& s) {
  return wire::Json::Object({{"id", s.id.String()},
                             {"position", s.position},
                             {"slug", s.slug},
                             {"title", s.title},
                             {"body", s.body},
                             {"active", s.active},
                             {"updated_at", wire::Json(s.updated_at)}});
}

wire::Json sectionsJSON(const std::vector<store::AboutSection>& rows) {
  auto arr = wire::Json::Array();
  for (auto& s : rows) arr.push(aboutJSON(s));
  return wire::Json::Object({{"sections", std::move(arr)}});
}
}  // namespace

void Server::mount_about() {
  if (!deps_.JWT) return;
  // The route lambdas capture this, so the server has to outlive the handlers registered here.
  // Routes that change data list csrfMiddleware after op; the two GET routes do without it.
  Middleware auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  Middleware op = [this](Handler n) { return platformAuthMiddleware(std::move(n)); };
  handle("GET /v1/about", chain([this](ResponseWriter& w, Request& r) { aboutHandler(w, r); }, {auth}));
  handle("GET /v1/platform/about-sections",
         chain([this](ResponseWriter& w, Request& r) { listPlatformAboutSectionsHandler(w, r); }, {op}));
  handle("POST /v1/platform/about-sections",
         chain([this](ResponseWriter& w, Request& r) { createAboutSectionHandler(w, r); }, {op, csrfMiddleware}));
  handle("PATCH /v1/platform/about-sections/{id}",
         chain([this](ResponseWriter& w, Request& r) { updateAboutSectionHandler(w, r); }, {op, csrfMiddleware}));
  handle("PATCH /v1/platform/about-sections/{id}/active",
         chain([this](ResponseWriter& w, Request& r) { setAboutSectionActiveHandler(w, r); }, {op, csrfMiddleware}));
  handle("DELETE /v1/platform/about-sections/{id}",
         chain([this](ResponseWriter& w, Request& r) { deleteAboutSectionHandler(w, r); }, {op, csrfMiddleware}));
  handle("PUT /v1/platform/about-sections/order",
         chain([this](ResponseWriter& w, Request& r) { reorderAboutSectionsHandler(w, r); }, {op, csrfMiddleware}));
}

void Server::aboutHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListActiveAboutSections(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  misc::answer(w, 200, sectionsJSON(*rows));
}

void Server::listPlatformAboutSectionsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListAboutSections(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  misc::answer(w, 200, sectionsJSON(*rows));
}

void Server::createAboutSectionHandler(ResponseWriter& w, Request& r) {
  AboutBody in;
  if (!readAbout(w, r, in)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // The new section goes last: its position is the number of sections now.
  auto existing = deps_.Store->Queries.ListAboutSections(r.Context());
  // Positions count from 0, so with three sections the new one gets 3. If the list can't be read,
  // the creation still goes ahead, at position 0.
  int32_t pos = existing ? static_cast<int32_t>(existing->size()) : 0;
  auto row = deps_.Store->Queries.CreateAboutSection(r.Context(), {pos, in.slug, in.title, in.body});
  if (!row) return writeError(w, 500, "create failed");
  auditPlatform(r, "platform.about.create", row->id.String());
  misc::answer(w, 201, aboutJSON(*row));
}

void Server::updateAboutSectionHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  AboutBody in;
  if (!readAbout(w, r, in)) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto row = deps_.Store->Queries.UpdateAboutSection(r.Context(), {*id, in.slug, in.title, in.body});
  // A missing section arrives as an error of kind kNoRows, so it has to be picked out before the
  // general test below, which would turn it into a 500.
  if (!row && row.error().is(db::kNoRows)) return writeError(w, 404, "section not found");
  if (!row) return writeError(w, 500, "update failed");
  auditPlatform(r, "platform.about.update", id->String());
  misc::answer(w, 200, aboutJSON(*row));
}

void Server::setAboutSectionActiveHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  ActiveBody in;
  if (!misc::readBody(r, misc::kBodyCap, in)) return writeError(w, 400, "invalid body");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // Changes the active flag alone; slug, title and body are not passed, so a section can be hidden
  // without sending its text again.
  auto row = deps_.Store->Queries.SetAboutSectionActive(r.Context(), {*id, in.active});
  if (!row && row.error().is(db::kNoRows)) return writeError(w, 404, "section not found");
  if (!row) return writeError(w, 500, "update failed");
  auditPlatform(r, "platform.about.set_active", id->String());
  misc::answer(w, 200, aboutJSON(*row));
}

void Server::deleteAboutSectionHandler(ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto n = deps_.Store->Queries.DeleteAboutSection(r.Context(), *id);
  if (!n) return writeError(w, 500, "delete failed");
  // Deleting an unknown id is not an error to the query, it just reports zero rows. This test
  // makes that a 404 and keeps it out of the audit log.
  if (*n == 0) return writeError(w, 404, "section not found");
  auditPlatform(r, "platform.about.delete", id->String());
  misc::answer(w, 200, wire::Json::Object({{"status", "deleted"}}));
}

void Server::reorderAboutSectionsHandler(ResponseWriter& w, Request& r) {
  OrderBody in;
  if (!misc::readBody(r, misc::kBodyCap, in)) return writeError(w, 400, "invalid body");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // The index in the list becomes the position: ids C, A, B get 0, 1, 2. Sections left out of the
  // list are not written to, and an id given twice ends at its later index.
  for (size_t i = 0; i < in.ids.size(); ++i) {
    auto id = Uuid::Parse(in.ids[i]);
    if (!id) return writeError(w, 400, "invalid id");
    if (!deps_.Store->Queries.SetAboutSectionPosition(r.Context(), {*id, static_cast<int32_t>(i)}))
      return writeError(w, 500, "reorder failed");
  }
  // The audit target is empty because the change concerns the list and not one section.
  auditPlatform(r, "platform.about.reorder", "");
  misc::answer(w, 200, wire::Json::Object({{"status", "reordered"}}));
}

}  // namespace vostrel::api
