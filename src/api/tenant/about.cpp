/*
 * Serves the sections of an about page: users read the active ones, and operators list, create,
 * edit, switch, reorder and delete them. Mount binds each route to a member function behind its
 * guards. Create and Update pass their body through ReadAbout, which decodes it, normalises it in
 * place and has already answered 400 when it returns false. Handlers use the shared queries object
 * directly, answer each failure themselves, and write to the platform audit log only after the
 * change has succeeded. Store rows reach the client through AboutJSON.
 */
#include "api/tenant/about.h"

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

// Lower-casing comes before Slugify, so "Our Team" goes in as "our team" and its capitals are not
// taken for foreign characters.
std::string SlugifyAbout(std::string_view text) { return Slugify(kit::ToLower(text), false); }

namespace {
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
  // Ids in the wanted order: the index of an id becomes its stored position.
  std::vector<std::string> ids;
  VOSTREL_FIELDS(ids)
};

// Checks the body and fills the stored title and slug; the message of the first failure, else "".
std::string ValidateAbout(AboutBody& in) {
  // Trimmed before the check, so a title of spaces counts as empty, and the trimmed form is the
  // one stored.
  in.title = kit::TrimSpace(in.title);
  // A trimmed title of size 120 passes and one of 121 is refused.
  if (in.title.empty() || in.title.size() > 120) return "title required (1-120 chars)";
  // The body may be empty and is stored untrimmed; 20000 is the longest accepted.
  if (in.body.size() > 20000) return "body too long";
  // A blank slug falls back to the title. A given one is normalised too, so it is not stored as
  // the client typed it.
  in.slug = kit::TrimSpace(in.slug).empty() ? SlugifyAbout(in.title) : SlugifyAbout(in.slug);
  if (in.slug.empty()) in.slug = "section";
  return "";
}

// Decodes and validates; false after answering 400.
bool ReadAbout(ResponseWriter& w, Request& r, AboutBody& in) {
  if (!kit::DecodeBody(r, in)) {
    kit::WriteError(w, 400, "invalid body");
    return false;
  }
  // The check rewrites its argument, so after true the caller holds the trimmed title and the
  // final slug.
  if (auto msg = ValidateAbout(in); !msg.empty()) {
    kit::WriteError(w, 400, msg);
    return false;
  }
  return true;
}

answers::AboutSection AboutJSON(const store::AboutSection& s) {
  return {.id = s.id,
          .position = s.position,
          .slug = s.slug,
          .title = s.title,
          .body = s.body,
          .active = s.active,
          .updated_at = s.updated_at};
}

answers::AboutSections SectionsJSON(const std::vector<store::AboutSection>& rows) {
  answers::AboutSections out;
  for (auto& s : rows) out.sections.push_back(AboutJSON(s));
  return out;
}
}  // namespace

void AboutGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Turns a member function into a handler. The handler keeps this pointer, so the group must
  // outlive the routes.
  auto h = [this](void (AboutGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto op = g.Operator();
  routes.Handle("GET /v1/about", {g.User()}, h(&AboutGroup::Active));
  routes.Handle("GET /v1/platform/about-sections", {op}, h(&AboutGroup::List));
  // Routes that change something add the CSRF guard after the operator check; the reading ones do
  // without it.
  routes.Handle("POST /v1/platform/about-sections", {op, Guards::CSRF()}, h(&AboutGroup::Create));
  routes.Handle("PATCH /v1/platform/about-sections/{id}", {op, Guards::CSRF()}, h(&AboutGroup::Update));
  routes.Handle("PATCH /v1/platform/about-sections/{id}/active", {op, Guards::CSRF()}, h(&AboutGroup::SetActive));
  routes.Handle("DELETE /v1/platform/about-sections/{id}", {op, Guards::CSRF()}, h(&AboutGroup::Delete));
  routes.Handle("PUT /v1/platform/about-sections/order", {op, Guards::CSRF()}, h(&AboutGroup::Reorder));
}

void AboutGroup::Active(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListActiveAboutSections(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, SectionsJSON(*rows));
}

void AboutGroup::List(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListAboutSections(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, SectionsJSON(*rows));
}

void AboutGroup::Create(ResponseWriter& w, Request& r) {
  AboutBody in;
  // The 400 has already been written when this fails, so the handler must return without answering
  // again.
  if (!ReadAbout(w, r, in)) return;
  // The new section goes last: its position is the number of sections now.
  auto existing = store_->queries.ListAboutSections(r.Context());
  if (!existing) return kit::WriteError(w, 500, "create failed");
  // With three sections stored the new one gets position 3, and the very first gets 0, the same
  // counting from zero that Reorder uses.
  auto pos = static_cast<int32_t>(existing->size());
  auto row = store_->queries.CreateAboutSection(r.Context(), {pos, in.slug, in.title, in.body});
  if (!row) return kit::WriteError(w, 500, "create failed");
  kit::AuditPlatform(*store_, log_, r, "platform.about.create", row->id.String());
  kit::WriteJSON(w, 201, AboutJSON(*row));
}

void AboutGroup::Update(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  AboutBody in;
  if (!ReadAbout(w, r, in)) return;
  // Position and active flag are not among the parameters: they change through Reorder and
  // SetActive.
  auto row = store_->queries.UpdateAboutSection(r.Context(), {*id, in.slug, in.title, in.body});
  // Must be tested before the general failure below, or an unknown id would be answered 500.
  if (!row && row.error().is(db::kNoRows)) return kit::WriteError(w, 404, "section not found");
  if (!row) return kit::WriteError(w, 500, "update failed");
  kit::AuditPlatform(*store_, log_, r, "platform.about.update", id->String());
  kit::WriteJSON(w, 200, AboutJSON(*row));
}

void AboutGroup::SetActive(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  ActiveBody in;
  if (!kit::DecodeBody(r, in)) return kit::WriteError(w, 400, "invalid body");
  auto row = store_->queries.SetAboutSectionActive(r.Context(), {*id, in.active});
  if (!row && row.error().is(db::kNoRows)) return kit::WriteError(w, 404, "section not found");
  if (!row) return kit::WriteError(w, 500, "update failed");
  kit::AuditPlatform(*store_, log_, r, "platform.about.set_active", id->String());
  kit::WriteJSON(w, 200, AboutJSON(*row));
}

void AboutGroup::Delete(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  // The result has two layers: a failed query is a 500, while a successful one that removed 0 rows
  // means there was no such section.
  auto n = store_->queries.DeleteAboutSection(r.Context(), *id);
  if (!n) return kit::WriteError(w, 500, "delete failed");
  if (*n == 0) return kit::WriteError(w, 404, "section not found");
  kit::AuditPlatform(*store_, log_, r, "platform.about.delete", id->String());
  kit::WriteJSON(w, 200, answers::Status{"deleted"});
}

void AboutGroup::Reorder(ResponseWriter& w, Request& r) {
  OrderBody in;
  if (!kit::DecodeBody(r, in)) return kit::WriteError(w, 400, "invalid body");
  // Ids "b", "a" in that order store position 0 for b and 1 for a. An empty list writes no
  // position and is still answered as reordered.
  for (size_t i = 0; i < in.ids.size(); ++i) {
    auto id = Uuid::Parse(in.ids[i]);
    if (!id) return kit::WriteError(w, 400, "invalid id");
    if (!store_->queries.SetAboutSectionPosition(r.Context(), {*id, static_cast<int32_t>(i)}))
      return kit::WriteError(w, 500, "reorder failed");
  }
  kit::AuditPlatform(*store_, log_, r, "platform.about.reorder", "");
  kit::WriteJSON(w, 200, answers::Status{"reordered"});
}

}  // namespace vostrel::api
