/*
 * Serves the operator's list, create, change and delete of encoding profiles that belong to no
 * tenant. Create and Update both pass the body through ReadProfile, which either returns a fully
 * checked input or has already written the 400, so the callers just return. Each successful change
 * is written to the audit trail before the answer goes out.
 */
#include "api/platform/profiles.h"

#include "api/encodingprofiles.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/platform/common.h"
#include "codecs/codecs.h"
#include "store/store.h"
#include "transcode/ladder.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {
// A profile as sent: checked and with its rungs in stored form.
struct ProfileInput {
  // The renditions are JSON text, ready to be stored as it is.
  std::string name, kind, renditions;
  std::optional<bool> per_title;
};

// Decodes and checks the body; on failure the answer is written and nullopt returned.
std::optional<ProfileInput> ReadProfile(ResponseWriter& w, Request& r) {
  Json body;
  if (!kit::DecodeBody(r, body) || !body.is_object()) return kit::WriteError(w, 400, "invalid body"), std::nullopt;
  ProfileInput in;
  const Json* name = body.find("name");
  const Json* kind = body.find("kind");
  const Json* rungs = body.find("renditions");
  const Json* per_title = body.find("per_title");
  // An explicit null counts as an absent field; any other wrong type is refused before a value is
  // read, so the as_ calls below see only matching types.
  if ((name && !name->is_string() && !name->is_null()) || (kind && !kind->is_string() && !kind->is_null()) ||
      (rungs && !rungs->is_array() && !rungs->is_null()) ||
      (per_title && !per_title->is_bool() && !per_title->is_null()))
    return kit::WriteError(w, 400, "invalid body"), std::nullopt;
  // A missing name or kind becomes an empty string, and ValidateProfile decides whether that is
  // acceptable.
  in.name = kit::TrimSpace(name && name->is_string() ? name->as_string() : "");
  in.kind = kind && kind->is_string() ? kind->as_string() : "";
  // Left unset when absent or null, because the callers differ: Create then takes true, Update
  // keeps the stored value.
  if (per_title && per_title->is_bool()) in.per_title = per_title->as_bool();
  std::vector<transcode::Rendition> ladder;
  if (rungs && rungs->is_array()) {
    auto parsed = transcode::ParseRenditions(rungs->Dump());
    if (!parsed) return kit::WriteError(w, 400, "invalid body"), std::nullopt;
    ladder = std::move(*parsed);
  }
  // Runs after parsing so that the rules see the typed ladder; without renditions the ladder is
  // empty here.
  if (auto st = ValidateProfile(in.name, in.kind, ladder); !st)
    return kit::WriteError(w, 400, st.error().message()), std::nullopt;
  // Rungs re-encoded in their fixed key order: unknown keys are dropped.
  in.renditions = transcode::RenditionsJSON(ladder);
  // The stored value must be a JSON array, so an empty ladder is written as [] whatever form the
  // encoder gives it.
  if (in.renditions.empty() || in.renditions == "null") in.renditions = "[]";
  // System profiles may use both codecs.
  if (auto st = codecs::ValidateRungs(in.renditions, {"h264", "av1"}); !st)
    return kit::WriteError(w, 400, st.error().message()), std::nullopt;
  return in;
}
}  // namespace

void ProfilesGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Turns a member function into a handler. It captures this, so the group has to outlive the
  // routes.
  auto h = [this](void (ProfilesGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/profiles", {g.Operator()}, h(&ProfilesGroup::List));
  routes.Handle("POST /v1/platform/profiles", {g.Operator(), Guards::CSRF()}, h(&ProfilesGroup::Create));
  routes.Handle("PATCH /v1/platform/profiles/{id}", {g.Operator(), Guards::CSRF()}, h(&ProfilesGroup::Update));
  routes.Handle("DELETE /v1/platform/profiles/{id}", {g.Operator(), Guards::CSRF()}, h(&ProfilesGroup::Delete));
}

void ProfilesGroup::List(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListSystemProfiles(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::EncodingProfiles out;
  for (const auto& p : *rows) out.profiles.push_back(ProfileJson(p));
  kit::WriteJSON(w, 200, out);
}

void ProfilesGroup::Create(ResponseWriter& w, Request& r) {
  auto in = ReadProfile(w, r);
  if (!in) return;
  // The leading nullopt is the absent tenant, which makes this a system profile; the false means a
  // new profile never starts as the default.
  auto row = store_->queries.CreateEncodingProfile(
      r.Context(),
      {std::nullopt, in->name, in->kind, store::RawJSON{in->renditions}, false, in->per_title.value_or(true)});
  if (!row) return kit::WriteError(w, 500, "create failed");
  kit::AuditPlatform(*store_, log_, r, "platform.profile.create", row->id.String(), Json::Object());
  kit::WriteJSON(w, 201, ProfileJson(*row));
}

// Replaces name, kind and renditions as a whole, although the route is a PATCH: a field left out
// is not kept but checked as empty. Only per_title falls back to its stored value.
void ProfilesGroup::Update(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto in = ReadProfile(w, r);
  if (!in) return;
  const Context& ctx = r.Context();
  // The current row is needed for is_default, which the body cannot change and which is written
  // back as it was, and for per_title.
  auto cur = store_->queries.GetSystemProfile(ctx, *id);
  if (!cur) return kit::WriteError(w, 404, "profile not found");
  auto row = store_->queries.UpdateSystemProfile(ctx, {*id, in->name, in->kind, store::RawJSON{in->renditions},
                                                       cur->is_default, in->per_title.value_or(cur->per_title)});
  if (!row) return kit::WriteError(w, 500, "update failed");
  kit::AuditPlatform(*store_, log_, r, "platform.profile.update", id->String(), Json::Object());
  kit::WriteJSON(w, 200, ProfileJson(*row));
}

void ProfilesGroup::Delete(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto n = store_->queries.DeleteSystemProfile(r.Context(), *id);
  if (!n) return kit::WriteError(w, 500, "delete failed");
  // The query succeeds even when nothing matched, so the row count is what tells an unknown id
  // from a deletion; only a real deletion is audited.
  if (*n == 0) return kit::WriteError(w, 404, "profile not found");
  kit::AuditPlatform(*store_, log_, r, "platform.profile.delete", id->String(), Json::Object());
  kit::WriteJSON(w, 200, answers::Status{"deleted"});
}

}  // namespace vostrel::api::platform
