/*
 * Lets an operator read and replace what a tenant may use: capability flags, codecs, system
 * profiles and a default profile, with one route that sets a single flag on many tenants. A write
 * decodes and checks its body first, then calls the store, then records an audit entry and
 * answers. Changes to capabilities also drop the tenant's entry from the capability cache, after
 * the save. The helpers in the unnamed namespace turn the stored capability text into an object
 * and back, and answer for a tenant that does not exist.
 */
#include "api/platform/tenant_controls.h"

#include <array>
#include <map>
#include <set>

#include "api/answers/platform_a.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/platform/common.h"
#include "capabilities/capabilities.h"
#include "settingcache/settingcache.h"
#include "store/store.h"
#include "transcode/ladder.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {
namespace caps = capabilities;
// Every known capability, in the order they are filled in; all are bulk-changeable.
constexpr std::array<std::string_view, 10> kKnown = {
    caps::kLive,  caps::kAutotranscode, caps::kWebhooks,           caps::kPassthrough,        caps::kCustomDomain,
    caps::kStore, caps::kStream,        caps::kRenditionDownloads, caps::kPublicCountsHidden, caps::kIPUnboundPlayback};

// The match is exact, including case, so callers trim the name first.
bool Known(std::string_view name) {
  for (auto k : kKnown)
    if (k == name) return true;
  return false;
}

// The two ways to choose tenants add up: with all set, tenant_ids may still be given, and
// BulkCapability takes the union.
struct BulkRequest {
  std::string flag;
  bool enabled = false;
  std::vector<std::string> tenant_ids;
  bool all = false;
  VOSTREL_FIELDS(flag, enabled, tenant_ids, all)
};
// The optional keeps a missing list apart from an empty one. Both are stored as an empty list, but
// the answer repeats what was sent.
struct CodecsRequest {
  std::optional<std::vector<std::string>> codecs;
  VOSTREL_FIELDS(codecs)
};
struct ProfilesRequest {
  std::vector<std::string> profile_ids;
  VOSTREL_FIELDS(profile_ids)
};

// The stored object as name -> value; what does not decode is left out.
Json DecodeCaps(const std::string& text) {
  // Text that does not parse and JSON of another shape, such as [1], both become an empty object,
  // so callers can walk the members without a check.
  auto j = wire::Parse(text);
  return j && j->is_object() ? *j : Json::Object();
}

// Keys sorted, as the column keeps them.
std::string SortedObject(const Json& obj) {
  // The members are set in the order they were stored; the sorting comes from the Map they are
  // copied into.
  Json m = Json::Map();
  for (const auto& mem : obj.members()) m.set(mem.key, mem.value);
  return m.Dump();
}

void AnswerSaved(ResponseWriter& w) { kit::WriteJSON(w, 200, answers::Status{"saved"}); }

// A write naming no tenant answers 404 rather than saving nothing with a 200.
bool TenantFound(ResponseWriter& w, const Request& r, const store::Store& st, const Uuid& id) {
  // The capabilities row serves as the proof that the tenant exists; its content is not used. On
  // false the error answer has already been written, so the caller must return without writing
  // another.
  auto row = st.queries.GetTenantCapabilities(r.Context(), id);
  if (row) return true;
  // Only a missing row means an unknown tenant; a read that failed for another reason says nothing
  // about it and is a 500.
  if (row.error().is(store::kNoRows)) {
    kit::WriteError(w, 404, "tenant not found");
  } else {
    kit::WriteError(w, 500, "load failed");
  }
  return false;
}
}  // namespace

void TenantControlsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (TenantControlsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  const std::vector<http::Middleware> read{g.Operator()}, write{g.Operator(), Guards::CSRF()};
  routes.Handle("GET /v1/platform/tenants/{id}/capabilities", read, h(&TenantControlsGroup::GetCapabilities));
  routes.Handle("PUT /v1/platform/tenants/{id}/capabilities", write, h(&TenantControlsGroup::SetCapabilities));
  routes.Handle("POST /v1/platform/tenants/bulk-capability", write, h(&TenantControlsGroup::BulkCapability));
  routes.Handle("GET /v1/platform/tenants/{id}/allowed-codecs", read, h(&TenantControlsGroup::GetCodecs));
  routes.Handle("PUT /v1/platform/tenants/{id}/allowed-codecs", write, h(&TenantControlsGroup::SetCodecs));
  routes.Handle("GET /v1/platform/tenants/{id}/allowed-profiles", read, h(&TenantControlsGroup::GetProfiles));
  routes.Handle("PUT /v1/platform/tenants/{id}/allowed-profiles", write, h(&TenantControlsGroup::SetProfiles));
  routes.Handle("PUT /v1/platform/tenants/{id}/default-profile", write, h(&TenantControlsGroup::SetDefaultProfile));
}

void TenantControlsGroup::GetCapabilities(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto row = store_->queries.GetTenantCapabilities(r.Context(), *id);
  if (!row) return kit::WriteError(w, 404, "tenant not found");
  Json stored = DecodeCaps(row->data);
  std::map<std::string, bool> out;
  // Stored values that are not booleans are left out. Names outside the known ten are kept in the
  // answer if their value is a boolean.
  for (const auto& m : stored.members())
    if (m.value.is_bool()) out[m.key] = m.value.as_bool();
  // try_emplace leaves a name alone that is already there, so this only fills gaps: if kLive alone
  // is stored as true, it stays true and the other nine read false.
  for (auto k : kKnown) out.try_emplace(std::string(k), false);
  kit::WriteJSON(w, 200, out);
}

void TenantControlsGroup::SetCapabilities(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  std::map<std::string, bool> body;
  if (!kit::DecodeBody(r, body)) return kit::WriteError(w, 400, "invalid body");
  if (!TenantFound(w, r, *store_, *id)) return;
  // The ten known names replace whatever was stored; others are dropped.
  Json next = Json::Map();
  for (auto k : kKnown) {
    auto it = body.find(std::string(k));
    // A known name missing from the body is saved as false, so a body with only kLive set to true
    // turns the other nine off. The end test must come first, since the iterator has no value
    // there.
    next.set(std::string(k), it != body.end() && it->second);
  }
  if (!store_->queries.SetTenantCapabilities(r.Context(), {*id, store::RawJSON{next.Dump()}}))
    return kit::WriteError(w, 500, "save failed");
  // The cache is dropped after the save. Dropped before it, a read in between could fill the cache
  // with the old flags again.
  if (caps_cache_) caps_cache_->Invalidate(*id);
  kit::AuditPlatform(*store_, log_, r, "platform.tenant.capabilities", id->String(), Json::Object());
  AnswerSaved(w);
}

void TenantControlsGroup::BulkCapability(ResponseWriter& w, Request& r) {
  BulkRequest req;
  if (!kit::DecodeBody(r, req, 256 * 1024)) return kit::WriteError(w, 400, "invalid body");
  std::string flag = kit::TrimSpace(req.flag);
  if (!Known(flag)) return kit::WriteError(w, 400, "unknown or non-bulkable flag");
  const Context& ctx = r.Context();
  // The vector keeps the order of the work and the set keeps out repeats, so a tenant that is
  // named twice, or named and also covered by all, is written and counted once.
  std::vector<Uuid> targets;
  std::set<Uuid> seen;
  if (req.all) {
    auto all = store_->queries.ListAllTenants(ctx);
    if (!all) return kit::WriteError(w, 500, "list failed");
    for (const auto& t : *all)
      if (seen.insert(t.id).second) targets.push_back(t.id);
  }
  // Text that is not a UUID is passed over. The list [A, A, "x"] therefore leaves one target, and
  // ["x"] alone leaves none and ends in the 400 below.
  for (const auto& s : req.tenant_ids)
    if (auto id = Uuid::Parse(kit::TrimSpace(s)); id && seen.insert(*id).second) targets.push_back(*id);
  if (targets.empty()) return kit::WriteError(w, 400, "no tenants selected (set all=true or tenant_ids)");

  Json updated = Json::Array();
  // Counts the saves that succeeded, including tenants whose flag already had this value. With
  // three targets of which one cannot be read, the answer says 2.
  int64_t count = 0;
  for (const auto& id : targets) {
    // Each tenant on its own: a failure skips it and lowers the count.
    auto row = store_->queries.GetTenantCapabilities(ctx, id);
    if (!row) continue;
    // Only the one flag changes here; the tenant's other stored members are carried over, unlike
    // in SetCapabilities, which rewrites the whole object.
    Json obj = DecodeCaps(row->data);
    obj.set(flag, req.enabled);
    if (auto st = store_->queries.SetTenantCapabilities(ctx, {id, store::RawJSON{SortedObject(obj)}}); !st) {
      log_.Warn("bulk capability: tenant skipped", {{"tenant_id", id.String()}, {"err", st.error().message()}});
      continue;
    }
    if (caps_cache_) caps_cache_->Invalidate(id);
    updated.push(id.String());
    ++count;
  }
  // One entry covers the whole run and lists only the tenants that were saved. It is written even
  // when the count is 0, and the answer is then still a 200.
  kit::AuditPlatform(
      *store_, log_, r, "platform.tenant.bulk_capability", flag,
      Json::Object({{"flag", flag}, {"enabled", req.enabled}, {"count", count}, {"tenant_ids", updated}}));
  kit::WriteJSON(w, 200, answers::BulkCapabilitySet{"saved", flag, req.enabled, count});
}

void TenantControlsGroup::GetCodecs(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto rows = store_->queries.ListTenantAllowedCodecs(r.Context(), *id);
  if (!rows) return kit::WriteError(w, 500, "list failed");
  // A tenant with no stored list is shown as having h264. The entry is added to the fetched rows
  // only; nothing is saved.
  if (rows->empty()) rows->push_back("h264");
  kit::WriteJSON(w, 200, answers::AllowedCodecs{std::move(*rows)});
}

void TenantControlsGroup::SetCodecs(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  CodecsRequest req;
  if (!kit::DecodeBody(r, req, 4096)) return kit::WriteError(w, 400, "invalid body");
  // This is a copy, so req.codecs is still whole when it is moved into the answer at the end.
  std::vector<std::string> codecs = req.codecs.value_or(std::vector<std::string>{});
  // The whole list is checked before the write, so one bad name refuses the request and the old
  // list stays. An empty list passes, and GetCodecs then shows h264.
  for (const auto& c : codecs)
    if (!transcode::ValidCodec(c)) return kit::WriteError(w, 400, "invalid codec: " + c);
  if (!TenantFound(w, r, *store_, *id)) return;
  // One statement: a failure leaves the old list, never a half-written one.
  if (!store_->queries.ReplaceTenantAllowedCodecs(r.Context(), {*id, codecs}))
    return kit::WriteError(w, 500, "update failed");
  kit::AuditPlatform(*store_, log_, r, "platform.tenant.allowed_codecs", id->String(), Json::Object());
  kit::WriteJSON(w, 200, answers::AllowedCodecsSet{std::move(req.codecs)});
}

void TenantControlsGroup::GetProfiles(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto rows = store_->queries.ListTenantAllowedProfileIDs(r.Context(), *id);
  if (!rows) return kit::WriteError(w, 500, "load failed");
  // An empty list is returned as it is, with no default filled in as GetCodecs does, because here
  // it means that every profile is open.
  kit::WriteJSON(w, 200, answers::AllowedProfiles{std::move(*rows)});
}

void TenantControlsGroup::SetProfiles(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  ProfilesRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  std::vector<Uuid> ids;
  for (const auto& s : req.profile_ids)
    if (auto p = Uuid::Parse(kit::TrimSpace(s))) ids.push_back(*p);
  if (!TenantFound(w, r, *store_, *id)) return;
  // One statement: ids of no profile are skipped, and a failure keeps the
  // old list (an empty list would open every profile).
  if (!store_->queries.ReplaceTenantAllowedProfilesKnown(r.Context(), {*id, ids}))
    return kit::WriteError(w, 500, "save failed");
  kit::AuditPlatform(*store_, log_, r, "platform.tenant.allowed_profiles", id->String(), Json::Object());
  // The ids are not echoed, since the store may have skipped some; GetProfiles shows the list that
  // was saved.
  AnswerSaved(w);
}

void TenantControlsGroup::SetDefaultProfile(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  Json body;
  // Any JSON value decodes into body, so its shape has to be tested before a member is looked up.
  if (!kit::DecodeBody(r, body) || !body.is_object()) return kit::WriteError(w, 400, "invalid body");
  // Stays empty, which is stored as no default, when profile_id is missing, null or "". Any other
  // value must be the UUID of a system profile.
  std::optional<Uuid> profile;
  const Json* p = body.find("profile_id");
  if (p && !p->is_null()) {
    if (!p->is_string()) return kit::WriteError(w, 400, "invalid body");
    if (!p->as_string().empty()) {
      profile = Uuid::Parse(p->as_string());
      if (!profile) return kit::WriteError(w, 400, "invalid profile_id");
      if (!store_->queries.GetSystemProfile(r.Context(), *profile))
        return kit::WriteError(w, 400, "profile must be a system profile");
    }
  }
  auto n = store_->queries.SetTenantDefaultProfile(r.Context(), {*id, profile});
  if (!n) return kit::WriteError(w, 500, "save failed");
  // The count of changed rows tells whether the tenant exists, so this handler needs no
  // TenantFound call before the write.
  if (*n == 0) return kit::WriteError(w, 404, "tenant not found");
  kit::AuditPlatform(*store_, log_, r, "platform.tenant.default_profile", id->String(), Json::Object());
  AnswerSaved(w);
}

}  // namespace vostrel::api::platform
