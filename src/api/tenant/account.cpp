/*
 * Serves a tenant's account and its API keys. Each handler first takes the tenant from the request
 * and returns at once when there is none, since RequestTenant has the writer and answers itself.
 * Key queries run in tenant-scoped store calls, while the account, takedown and rename queries use
 * the shared queries object. Creating a key counts the live ones and inserts the row in one
 * transaction; the full key goes out in that answer alone, and listings carry its prefix. Revoking
 * also drops the key from the guards' cache once the transaction has succeeded.
 */
#include "api/tenant/account.h"

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "auth/auth.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

// The identity of the key-limit refusal inside the create transaction.
constexpr ErrorKind kAPIKeyLimit{"api key limit reached"};

// The cap CreateKey enforces, and also the count at which CountLiveKeys may stop reading.
constexpr int kMaxLiveAPIKeys = 50;

struct RenameRequest {
  std::string name;
  VOSTREL_FIELDS(name)
};
// Both members are optional for the client: CreateKey replaces a blank name and an unknown env
// with defaults.
struct CreateAPIKeyRequest {
  std::string name;
  std::string env;
  VOSTREL_FIELDS(name, env)
};

using answers::ApiKey;
using answers::CreatedApiKey;
using answers::Takedown;

// Live keys (no revocation time, expired ones included), read page by page:
// revoked keys are never deleted, so a tenant can hold any number of them.
Result<int> CountLiveKeys(const Context& ctx, const store::Queries& q, const Uuid& tenant) {
  constexpr int32_t kPage = 500;
  int live = 0;
  // The loop has no condition of its own and ends through the return at its foot.
  for (int32_t offset = 0;; offset += kPage) {
    // A page that cannot be read fails the whole count, so a partial number is never taken for the
    // total.
    VOSTREL_ASSIGN(auto rows, q.ListAPIKeys(ctx, {tenant, kPage, offset}));
    for (const auto& k : rows)
      if (!k.revoked_at) ++live;
    // A page with fewer than 500 rows is the last: 1200 keys come as 500, 500 and 200. Exactly 500
    // keys need a second, empty page. Reaching the cap also ends the loop, so the result can be
    // lower than the true number once it is 50 or more, which is enough to refuse.
    if (static_cast<int32_t>(rows.size()) < kPage || live >= kMaxLiveAPIKeys) return live;
  }
}

// Revocation goes out as a yes or no instead of its time. The members are filled by position and
// must keep the order of the answer type.
ApiKey KeyView(const store::ApiKey& k) {
  return {k.id,          k.name, k.prefix, k.permissions, k.created_at, k.revoked_at.has_value(), {k.last_used_at},
          {k.expires_at}};
}

}  // namespace

void AccountGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (AccountGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto owner = Guards::Role("owner");
  routes.Handle("GET /v1/account", {g.User()}, h(&AccountGroup::Get));
  routes.Handle("GET /v1/account/takedowns", {g.User()}, h(&AccountGroup::Takedowns));
  routes.Handle("PATCH /v1/account", {g.User(), owner, Guards::CSRF()}, h(&AccountGroup::Rename));
  routes.Handle("GET /v1/api-keys", {g.User()}, h(&AccountGroup::ListKeys));
  // NoStore is added here because the answer carries the full key, which no cache should keep.
  routes.Handle("POST /v1/api-keys", {g.User(), owner, Guards::Session(), Guards::CSRF(), kit::NoStore()},
                h(&AccountGroup::CreateKey));
  routes.Handle("DELETE /v1/api-keys/{id}", {g.User(), owner, Guards::Session(), Guards::CSRF()},
                h(&AccountGroup::RevokeKey));
}

void AccountGroup::Get(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  // Any failure of this read is answered 404, not just a missing row.
  auto t = store_->queries.GetTenantByID(r.Context(), *tid);
  if (!t) return kit::WriteError(w, 404, "tenant not found");
  kit::WriteJSON(w, 200, answers::Account{t->id, t->name, t->slug, t->status});
}

void AccountGroup::Takedowns(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  // At most 200 takedowns from offset 0 are returned; the route takes no paging parameters.
  auto rows = store_->queries.ListDmcaTakedownsByTenant(r.Context(), {*tid, 200, 0});
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::Takedowns out;
  out.takedowns.reserve(rows->size());
  for (const auto& d : *rows)
    out.takedowns.push_back({d.asset_id, d.asset_name, d.reason, d.status, d.created_at, {d.reverted_at}});
  kit::WriteJSON(w, 200, out);
}

void AccountGroup::Rename(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  RenameRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  // The trimmed name is what gets checked, stored, audited and returned.
  std::string name = kit::TrimSpace(req.name);
  if (name.empty()) return kit::WriteError(w, 400, "name required");
  if (name.size() > kit::kMaxNameBytes) return kit::WriteError(w, 400, "name too long (at most 255 bytes)");
  if (!store_->queries.RenameTenant(r.Context(), {*tid, name})) return kit::WriteError(w, 500, "rename failed");
  kit::AuditTenant(audit_, r, *tid, "tenant.rename", tid->String(), wire::Json::Map({{"name", name}}));
  kit::WriteJSON(w, 200, answers::AccountRenamed{name, "renamed"});
}

void AccountGroup::ListKeys(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto [limit, offset] = kit::ListParams(r);
  std::vector<store::ApiKey> rows;
  // The limit and offset are structured bindings, so init-captures give the lambda ordinary copies
  // of them.
  auto st =
      store_->WithTenantRead(r.Context(), *tid, [&, limit = limit, offset = offset](store::ReadQueries& q) -> Status {
        VOSTREL_ASSIGN(rows, q.ListAPIKeys(r.Context(), {*tid, limit, offset}));
        return Ok();
      });
  if (!st) return kit::WriteError(w, 500, "list failed");
  answers::ApiKeys out;
  out.api_keys.reserve(rows.size());
  for (const auto& k : rows) out.api_keys.push_back(KeyView(k));
  kit::WriteJSON(w, 200, out);
}

void AccountGroup::CreateKey(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  CreateAPIKeyRequest req;
  // The body is optional: what does not decode leaves the defaults.
  kit::DecodeBody(r, req);
  // Anything but the two known values falls back to live, so both an empty env and "staging" give
  // a live key.
  std::string env = req.env == "live" || req.env == "test" ? req.env : "live";
  std::string name = kit::TrimSpace(req.name);
  if (name.empty()) name = "api key";
  if (name.size() > kit::kMaxNameBytes) return kit::WriteError(w, 400, "name too long (at most 255 bytes)");
  // Generated before the transaction opens, so a failure here leaves nothing to undo.
  auto key = auth::GenerateAPIKey(env);
  if (!key) return kit::WriteError(w, 500, "key gen failed");
  store::ApiKey row;
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) -> Status {
    // Counted in the same transaction as the insert: with 49 live keys the new one is stored as
    // the 50th, with 50 it is refused.
    VOSTREL_ASSIGN(int live, CountLiveKeys(r.Context(), q, *tid));
    // Returning a failure leaves the transaction before the insert, and the error kind lets the
    // code after it tell this refusal from a database error.
    if (live >= kMaxLiveAPIKeys) return Fail(kAPIKeyLimit.name, &kAPIKeyLimit);
    // The row receives the prefix and the hash but not the key itself, so the full key cannot be
    // read back later.
    VOSTREL_ASSIGN(row, q.CreateAPIKey(r.Context(), {*tid, name, key->prefix, key->hash, {}, std::nullopt}));
    return Ok();
  });
  if (!st) {
    // Has to come before the general 500, because a full quota is the client's to solve by
    // revoking a key.
    if (st.error().is(kAPIKeyLimit)) return kit::WriteError(w, 409, "api key limit reached");
    return kit::WriteError(w, 500, "create failed");
  }
  kit::AuditTenant(audit_, r, *tid, "apikey.create", row.id.String(),
                   wire::Json::Map({{"name", row.name}, {"env", env}}));
  auto v = KeyView(row);
  // The fields of the normal key view, followed by the full key.
  kit::WriteJSON(w, 201,
                 CreatedApiKey{v.id, v.name, v.prefix, v.permissions, v.created_at, v.revoked, v.last_used_at,
                               v.expires_at, key->key});
}

void AccountGroup::RevokeKey(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  int64_t n = 0;
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(n, q.RevokeAPIKey(r.Context(), {*id, *tid}));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "revoke failed");
  // Stops before the cache and the audit log are touched, so neither sees a key that was not
  // revoked.
  if (n == 0) return kit::WriteError(w, 404, "api key not found");
  // Verified here: refused from now on (other API processes within kKeyRecheck).
  guards_->ForgetKey(*id);
  kit::AuditTenant(audit_, r, *tid, "apikey.revoke", id->String());
  kit::WriteNoContent(w);
}

}  // namespace vostrel::api
