/*
 * Serves the create, list, patch and revoke endpoints for a tenant's stream keys. Each handler
 * takes the tenant from the request and runs its key statements inside WithTenantTx, while
 * checkProfile looks profiles up directly through st.Queries. The full key text leaves only in the
 * create answer; the store receives its hash and prefix, and listing shows a display form of that
 * prefix. Creating and listing also pass requireLive, whereas patching and revoking do not.
 * Changes are audited once their transaction has succeeded.
 */
#include <map>

#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "api/media_helpers.h"
#include "api/server.h"
#include "store/queries.h"
#include "store/store.h"
#include "streamkey/streamkey.h"

namespace vostrel::api {

namespace {
using media::writeJSON;
using wire::Json;

// A key without a profile gets an explicit null, so clients find the member in the answer either
// way.
Json uuidOrNull(const std::optional<Uuid>& u) { return u ? Json(u->String()) : Json(nullptr); }

// 400/500 answer text when the profile cannot be used, else empty.
std::pair<int, std::string> checkProfile(const store::Store& st, const Context& ctx, const Uuid& tenant,
                                         const std::string& text, std::optional<Uuid>& out) {
  // Callers test the number, not the text: 0 means the profile can be used, and only then is out
  // written. On a failure out keeps what the caller put there.
  auto id = Uuid::Parse(text);
  if (!id) return {400, "invalid profile_id"};
  auto p = st.Queries.GetEncodingProfile(ctx, {*id, tenant});
  if (!p) {
    // A profile that is not there is the client's mistake and gives 400; another lookup error is
    // ours and gives 500.
    if (p.error().is(db::kNoRows)) return {400, "unknown profile"};
    return {500, "profile lookup failed"};
  }
  out = *id;
  return {0, ""};
}
}  // namespace

// When this returns false the answer has already been written, so the caller must return at once.
// With no Capabilities configured the gate is open; once they are configured, it fails closed.
bool Server::requireLive(ResponseWriter& w, Request& r) {
  if (!deps_.Capabilities) return true;
  auto tenant = media::tenantOf(r);
  if (!tenant) {
    writeError(w, 401, "unauthorized");
    return false;
  }
  auto caps = tenantCaps(r.Context(), *tenant);
  // A failed capability lookup and a tenant without live both fall through to the same 403.
  if (caps && capabilities::Has(*caps, capabilities::kLive)) return true;
  writeError(w, 403, "live_not_enabled");
  return false;
}

void Server::createStreamKeyHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = media::tenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  if (!requireLive(w, r)) return;
  const Context& ctx = r.Context();
  // A body that does not decode is not refused: what could be read is used.
  std::string name;
  bool record = false;
  std::string profile_text;
  // Each member counts only if it has the expected type, otherwise its default stays. For example,
  // {"name": "cam", "record": "yes"} creates a key named cam with record false.
  if (auto body = media::readJSONBody(r, 65536); body && body->is_object()) {
    if (auto v = media::member(*body, "name"); v && v->is_string()) name = v->as_string();
    if (auto v = media::member(*body, "record"); v && v->is_bool()) record = v->as_bool();
    if (auto v = media::member(*body, "profile_id"); v && v->is_string()) profile_text = v->as_string();
  }
  std::optional<Uuid> profile;
  // A missing or empty profile_id skips the check and leaves profile unset, so the key is created
  // without one.
  if (!profile_text.empty()) {
    auto [code, msg] = checkProfile(*deps_.Store, ctx, *tenant, profile_text, profile);
    if (code) return writeError(w, code, msg);
  }
  // The key is made before the transaction opens. Only its hash and prefix go into the row, so
  // key->key has to stay in scope until the answer below is written.
  auto key = streamkey::New();
  if (!key) return writeError(w, 500, "key gen failed");
  // Declared outside the lambda because the audit event and the answer need the stored row after
  // the transaction has ended.
  store::StreamKey row;
  auto s = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.CreateStreamKey(ctx, {*tenant, name, key->hash, key->prefix, record, profile}));
    return Ok();
  });
  if (!s) return writeError(w, 500, "create stream key failed");
  // The metadata names the key but leaves its text out of the audit log.
  auditMedia(r, *tenant, "stream_key.create", row.id.String(), Json::Map({{"name", name}}).Dump());
  writeJSON(w, 201, Json::Map({{"id", row.id.String()},
                               {"name", row.name},
                               {"key", key->key},
                               {"record", row.record},
                               {"profile_id", uuidOrNull(row.profile_id)}}));
}

void Server::listStreamKeysHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = media::tenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  if (!requireLive(w, r)) return;
  auto [limit, offset] = listParams(r);
  const Context& ctx = r.Context();
  std::vector<Json> list;
  auto s = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // Profiles are loaded once and indexed by id, so that each key finds its profile name without
    // a query of its own.
    VOSTREL_ASSIGN(auto profiles, q.ListEncodingProfiles(ctx, *tenant));
    std::map<Uuid, std::string> names;
    for (const auto& p : profiles) names[p.id] = p.name;
    VOSTREL_ASSIGN(auto keys, q.ListStreamKeys(ctx, {*tenant, limit, offset}));
    for (const auto& k : keys) {
      auto v = Json::Map({{"id", k.id.String()},
                          {"name", k.name},
                          {"key_prefix", streamkey::Display(k.key_prefix)},
                          {"status", k.status},
                          {"record", k.record},
                          {"created_at", Json(k.created_at)},
                          {"profile_id", uuidOrNull(k.profile_id)}});
      // Left out rather than sent as null when the key has no recorded use.
      if (k.last_used_at) v.set("last_used_at", Json(*k.last_used_at));
      // If the profile is not among those just loaded, profile_name is omitted but profile_id is
      // still sent.
      if (k.profile_id)
        if (auto n = names.find(*k.profile_id); n != names.end()) v.set("profile_name", n->second);
      list.push_back(std::move(v));
    }
    return Ok();
  });
  if (!s) return writeError(w, 500, "list failed");
  writeJSON(w, 200, Json::Map({{"stream_keys", Json::Array(std::move(list))}}));
}

// Applies record and profile_id one after the other, each in its own transaction with its own
// audit event. Types of both members are checked before either update starts.
void Server::patchStreamKeyHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = media::tenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid id");
  const Context& ctx = r.Context();
  auto body = media::readJSONBody(r, 65536);
  // Stricter than create: a body that cannot be read is refused here, since the defaults used
  // there would be unwanted changes to an existing key.
  if (!body || !(body->is_object() || body->is_null())) return writeError(w, 400, "invalid body");
  const auto* rec = media::member(*body, "record");
  const auto* prof = media::member(*body, "profile_id");
  // A null member passes and is later treated as absent, so {"record": null, "profile_id": ""}
  // touches the profile alone.
  if (rec && !rec->is_null() && !rec->is_bool()) return writeError(w, 400, "invalid body");
  if (prof && !prof->is_null() && !prof->is_string()) return writeError(w, 400, "invalid body");
  // Nothing to change is refused rather than answered as done for any id.
  if (!(rec && rec->is_bool()) && !(prof && prof->is_string()))
    return writeError(w, 400, "nothing to update: send record or profile_id");
  // Collects the id plus only the fields that were really changed, so the answer shows what took
  // effect.
  auto out = Json::Map({{"id", id->String()}});
  if (rec && rec->is_bool()) {
    bool v = rec->as_bool();
    // matchedRow lets notFound tell an id that matched no key from an update that failed, which
    // separates 404 from 500.
    auto s = deps_.Store->WithTenantTx(ctx, *tenant,
                                       [&](store::Queries& q) { return matchedRow(q.SetStreamKeyRecord(ctx, {*id, *tenant, v})); });
    if (notFound(s)) return writeError(w, 404, "stream key not found");
    if (!s) return writeError(w, 500, "update failed");
    auditMedia(r, *tenant, "stream_key.update", id->String(), Json::Map({{"record", v}}).Dump());
    out.set("record", v);
  }
  if (prof && prof->is_string()) {
    std::optional<Uuid> profile;
    const std::string& text = prof->as_string();
    // An empty string means "remove the profile": the check is skipped, profile stays unset, and
    // the answer carries profile_id as null.
    if (!text.empty()) {
      auto [code, msg] = checkProfile(*deps_.Store, ctx, *tenant, text, profile);
      if (code) return writeError(w, code, msg);
    }
    auto s = deps_.Store->WithTenantTx(
        ctx, *tenant, [&](store::Queries& q) { return matchedRow(q.SetStreamKeyProfile(ctx, {*id, *tenant, profile})); });
    if (notFound(s)) return writeError(w, 404, "stream key not found");
    if (!s) return writeError(w, 500, "update failed");
    auditMedia(r, *tenant, "stream_key.update", id->String(), Json::Map({{"profile_id", text}}).Dump());
    out.set("profile_id", uuidOrNull(profile));
  }
  writeJSON(w, 200, out);
}

// There is no requireLive here, so a tenant that has lost the live capability can still revoke the
// keys it has.
void Server::revokeStreamKeyHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = media::tenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid id");
  auto s = deps_.Store->WithTenantTx(r.Context(), *tenant,
                                     [&](store::Queries& q) { return matchedRow(q.RevokeStreamKey(r.Context(), {*id, *tenant})); });
  if (notFound(s)) return writeError(w, 404, "stream key not found");
  if (!s) return writeError(w, 500, "revoke failed");
  auditMedia(r, *tenant, "stream_key.revoke", id->String(), "");
  w.WriteHeader(204);
}

// Without JWT configuration none of these routes exist, as authentication could not be done.
void Server::mount_streamkeys() {
  if (!deps_.JWT) return;
  // Turns a member function into a Handler. The result captures this, so the Server must outlive
  // the routes.
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  // Shared by the three changing routes; listing needs authentication alone, with no member role
  // or CSRF check.
  std::vector<Middleware> changer{auth, requireRole("member"), csrfMiddleware};
  handle("POST /v1/stream-keys", chain(h(&Server::createStreamKeyHandler), changer));
  handle("GET /v1/stream-keys", chain(h(&Server::listStreamKeysHandler), {auth}));
  handle("PATCH /v1/stream-keys/{id}", chain(h(&Server::patchStreamKeyHandler), changer));
  handle("DELETE /v1/stream-keys/{id}", chain(h(&Server::revokeStreamKeyHandler), changer));
}

}  // namespace vostrel::api
