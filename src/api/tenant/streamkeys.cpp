/*
 * Serves the routes that create, list, change and revoke a tenant's stream keys. Each handler
 * takes the tenant from the request, checks the input, then runs its queries in a store
 * transaction for that tenant; the changing handlers write an audit row once the change has
 * succeeded. Create and List also pass the live gate, Patch and Revoke do not. Of these handlers
 * only Create sends the full key: the stored row gets its hash and prefix, and List shows a
 * display form of the prefix.
 */
#include "api/tenant/streamkeys.h"

#include <map>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/rows.h"
#include "api/server.h"
#include "api/tenant/checks.h"
#include "db/pool.h"
#include "store/queries.h"
#include "store/store.h"
#include "streamkey/streamkey.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {

// 64 KiB, the limit Create and Patch pass when they parse a request body.
constexpr size_t kBodyLimit = 65536;

// 400/500 answer text when the profile cannot be used, else empty.
std::pair<int, std::string> CheckProfile(const store::Store& st, const Context& ctx, const Uuid& tenant,
                                         const std::string& text, std::optional<Uuid>& out) {
  // Text that is not a UUID is refused here, before any query runs.
  auto id = Uuid::Parse(text);
  if (!id) return {400, "invalid profile_id"};
  // Tenant and id go into the lookup together. No matching row is the caller's mistake and gives
  // 400; any other failure gives 500.
  auto p = st.queries.GetEncodingProfile(ctx, {*id, tenant});
  if (!p) {
    if (p.error().is(db::kNoRows)) return {400, "unknown profile"};
    return {500, "profile lookup failed"};
  }
  // out is written only on success, and code 0 tells the caller to go on.
  out = *id;
  return {0, ""};
}

}  // namespace

void StreamKeysGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Turns a member function into a handler. The handler keeps the raw this pointer, so the group
  // must outlive the mounted routes.
  auto h = [this](void (StreamKeysGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Builds a new list on each call, so what Create's route appends does not reach the PATCH and
  // DELETE routes.
  auto change = [&g] { return std::vector<http::Middleware>{g.User(), Guards::Role("member"), Guards::CSRF()}; };
  auto with_key = change();
  // Create's answer carries the full key, which must not stay in any cache.
  with_key.push_back(kit::NoStore());
  routes.Handle("POST /v1/stream-keys", with_key, h(&StreamKeysGroup::Create));
  routes.Handle("GET /v1/stream-keys", {g.User()}, h(&StreamKeysGroup::List));
  routes.Handle("PATCH /v1/stream-keys/{id}", change(), h(&StreamKeysGroup::Patch));
  routes.Handle("DELETE /v1/stream-keys/{id}", change(), h(&StreamKeysGroup::Revoke));
}

void StreamKeysGroup::Create(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  // RequireLive has already written the answer when it returns false.
  if (!RequireLive(capabilities_, w, r)) return;
  const Context& ctx = r.Context();
  // A body that does not decode is not refused: what could be read is used.
  std::string name;
  bool record = false;
  std::string profile_text;
  // A missing or wrongly typed member keeps its default: {"name":"cam","record":"yes"} creates a
  // key named "cam" with record false.
  if (auto body = kit::ParseLeadingValue(r, kBodyLimit); body && body->is_object()) {
    if (auto v = kit::Member(*body, "name"); v && v->is_string()) name = v->as_string();
    if (auto v = kit::Member(*body, "record"); v && v->is_bool()) record = v->as_bool();
    if (auto v = kit::Member(*body, "profile_id"); v && v->is_string()) profile_text = v->as_string();
  }
  std::optional<Uuid> profile;
  // An empty profile_id counts as none given. Other text must name an existing profile, which is
  // checked before a key is generated.
  if (!profile_text.empty()) {
    auto [code, msg] = CheckProfile(*store_, ctx, *tenant, profile_text, profile);
    if (code) return kit::WriteError(w, code, msg);
  }
  auto key = streamkey::New();
  if (!key) return kit::WriteError(w, 500, "key gen failed");
  store::StreamKey row;
  auto s = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // The plain key is not among the stored values, so it cannot be read back from the row later.
    VOSTREL_ASSIGN(row, q.CreateStreamKey(ctx, {*tenant, name, key->hash, key->prefix, record, profile}));
    return Ok();
  });
  if (!s) return kit::WriteError(w, 500, "create stream key failed");
  kit::AuditTenant(audit_, r, *tenant, "stream_key.create", row.id.String(), Json::Map({{"name", name}}));
  kit::WriteJSON(w, 201, answers::CreatedStreamKey{row.id, key->key, row.name, row.profile_id, row.record});
}

void StreamKeysGroup::List(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  if (!RequireLive(capabilities_, w, r)) return;
  auto [limit, offset] = kit::ListParams(r);
  const Context& ctx = r.Context();
  answers::StreamKeys out;
  // limit and offset are structured bindings, which a lambda could not capture by reference before
  // C++20, so they are copied into captures of the same name.
  auto s = store_->WithTenantRead(ctx, *tenant, [&, limit = limit, offset = offset](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(auto profiles, q.ListEncodingProfiles(ctx, *tenant));
    // Profile names are loaded once and looked up per key, instead of one query for each key.
    std::map<Uuid, std::string> names;
    for (const auto& p : profiles) names[p.id] = p.name;
    VOSTREL_ASSIGN(auto keys, q.ListStreamKeys(ctx, {*tenant, limit, offset}));
    for (const auto& k : keys) {
      answers::StreamKey v{.created_at = k.created_at,
                           .id = k.id,
                           .key_prefix = streamkey::Display(k.key_prefix),
                           .last_used_at = k.last_used_at,
                           .name = k.name,
                           .profile_id = k.profile_id,
                           .record = k.record,
                           .status = k.status};
      // A profile id missing from the map leaves profile_name unset; the key is still listed.
      if (k.profile_id)
        if (auto n = names.find(*k.profile_id); n != names.end()) v.profile_name = n->second;
      out.stream_keys.push_back(std::move(v));
    }
    return Ok();
  });
  if (!s) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

void StreamKeysGroup::Patch(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid id");
  const Context& ctx = r.Context();
  auto body = kit::ParseLeadingValue(r, kBodyLimit);
  // A null body passes this test but holds no members, so it ends at the "nothing to update"
  // answer below.
  if (!body || !(body->is_object() || body->is_null())) return kit::WriteError(w, 400, "invalid body");
  const auto* rec = kit::Member(*body, "record");
  const auto* prof = kit::Member(*body, "profile_id");
  // An explicit null counts as not sent; any other wrong type is refused before anything is
  // written.
  if (rec && !rec->is_null() && !rec->is_bool()) return kit::WriteError(w, 400, "invalid body");
  if (prof && !prof->is_null() && !prof->is_string()) return kit::WriteError(w, 400, "invalid body");
  // Nothing to change is refused rather than answered as done for any id.
  if (!(rec && rec->is_bool()) && !(prof && prof->is_string()))
    return kit::WriteError(w, 400, "nothing to update: send record or profile_id");
  answers::StreamKeyChanged out{.id = *id};
  if (rec && rec->is_bool()) {
    bool v = rec->as_bool();
    auto s = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) {
      // An update that matches no row comes back as not found, so an unknown id gives 404.
      return kit::MatchedRow(q.SetStreamKeyRecord(ctx, {*id, *tenant, v}));
    });
    if (kit::NotFound(s)) return kit::WriteError(w, 404, "stream key not found");
    if (!s) return kit::WriteError(w, 500, "update failed");
    kit::AuditTenant(audit_, r, *tenant, "stream_key.update", id->String(), Json::Map({{"record", v}}));
    out.record = v;
  }
  if (prof && prof->is_string()) {
    std::optional<Uuid> profile;
    const std::string& text = prof->as_string();
    // An empty string clears the profile: the lookup is skipped and the empty optional is stored.
    if (!text.empty()) {
      auto [code, msg] = CheckProfile(*store_, ctx, *tenant, text, profile);
      if (code) return kit::WriteError(w, code, msg);
    }
    auto s = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) {
      return kit::MatchedRow(q.SetStreamKeyProfile(ctx, {*id, *tenant, profile}));
    });
    if (kit::NotFound(s)) return kit::WriteError(w, 404, "stream key not found");
    if (!s) return kit::WriteError(w, 500, "update failed");
    kit::AuditTenant(audit_, r, *tenant, "stream_key.update", id->String(), Json::Map({{"profile_id", text}}));
    // The outer optional says that profile_id was changed, the inner one holds the new value. For
    // {"profile_id":""} the outer is set and the inner empty, which differs from a request that
    // never sent the field.
    out.profile_id = std::optional<std::optional<Uuid>>(profile);
  }
  kit::WriteJSON(w, 200, out);
}

void StreamKeysGroup::Revoke(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid id");
  auto s = store_->WithTenantTx(r.Context(), *tenant, [&](store::Queries& q) {
    // The row is matched by id and tenant together, so the id alone is not enough to revoke a key.
    return kit::MatchedRow(q.RevokeStreamKey(r.Context(), {*id, *tenant}));
  });
  if (kit::NotFound(s)) return kit::WriteError(w, 404, "stream key not found");
  if (!s) return kit::WriteError(w, 500, "revoke failed");
  kit::AuditTenant(audit_, r, *tenant, "stream_key.revoke", id->String());
  w.WriteHeader(204);
}

}  // namespace vostrel::api
