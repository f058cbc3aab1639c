/*
 * Lets a tenant see and rename its account, see its takedowns, and list, create and revoke its API
 * keys. Handlers take the tenant id from the request context and answer 401 without one, so a
 * request cannot name another tenant. The key handlers work inside WithTenantTx and carry results
 * out through variables captured by reference; the answer and the audit entry are written after
 * the transaction has ended. Creating a key counts the live ones first, and its answer is the one
 * place where the key text is sent.
 */
#include <cctype>

#include "auth/auth.h"
#include "api/acct.h"
#include "api/server.h"
#include "store/queries.h"
#include "store/store.h"
#include "tenant/tenant.h"

namespace vostrel::api {

namespace {

// The identity of the key-limit refusal inside the create transaction.
constexpr ErrorKind kAPIKeyLimit{"api key limit reached"};
// The error carries a pointer to kAPIKeyLimit, so createAPIKeyHandler can tell this refusal (409)
// from a database failure (500) once it comes back out of the transaction.
Error errAPIKeyLimitErr() { return Error(kAPIKeyLimit.name, &kAPIKeyLimit); }


// With 49 live keys one more may be created; with 50 the next is refused.
constexpr int kMaxLiveAPIKeys = 50;

struct renameRequest {
  std::string name;
  VOSTREL_FIELDS(name)
};
// The handler accepts both fields empty and fills in defaults for them.
struct createAPIKeyRequest {
  std::string name;
  std::string env;
  VOSTREL_FIELDS(name, env)
};

struct accountView {
  Uuid id;
  std::string name, slug, status;
  VOSTREL_FIELDS(id, name, slug, status)
};

struct takedownView {
  Uuid asset_id;
  std::string asset_name, reason, status;
  Time created_at{};
  wire::OmitEmpty<std::optional<Time>> reverted_at;
  VOSTREL_FIELDS(asset_id, asset_name, reason, status, created_at, reverted_at)
};

struct apiKeyView {
  Uuid id;
  std::string name, prefix;
  std::vector<std::string> permissions;
  Time created_at{};
  bool revoked = false;
  wire::OmitEmpty<std::optional<Time>> last_used_at, expires_at;
  VOSTREL_FIELDS(id, name, prefix, permissions, created_at, revoked, last_used_at, expires_at)
};
// The fields of apiKeyView plus the key text. Being a type of its own, it keeps the key out of the
// list answer, which is built from apiKeyView.
struct createdAPIKeyView {
  Uuid id;
  std::string name, prefix;
  std::vector<std::string> permissions;
  Time created_at{};
  bool revoked = false;
  wire::OmitEmpty<std::optional<Time>> last_used_at, expires_at;
  std::string key;
  VOSTREL_FIELDS(id, name, prefix, permissions, created_at, revoked, last_used_at, expires_at, key)
};

// The casts matter for names with non-ASCII bytes: isspace on a negative char is undefined. Text
// made only of blanks comes back empty, which callers treat as no name given.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Live keys (no revocation time, expired ones included), read page by page:
// revoked keys are never deleted, so a tenant can hold any number of them.
Result<int> countLiveKeys(const Context& ctx, const store::Queries& q, const Uuid& tenant) {
  constexpr int32_t kPage = 500;
  int live = 0;
  for (int32_t offset = 0;; offset += kPage) {
    VOSTREL_ASSIGN(auto rows, q.ListAPIKeys(ctx, {tenant, kPage, offset}));
    for (const auto& k : rows)
      if (!k.revoked_at) ++live;
    // A short page is the last one: 1200 keys are read as 500, 500 and 200, while exactly 500 take
    // a second, empty read. Reading also stops once the cap is reached, so a result below 50 is
    // exact and a larger one only means "at least this many".
    if (static_cast<int32_t>(rows.size()) < kPage || live >= kMaxLiveAPIKeys) return live;
  }
}

// The key as the tenant sees it: never the hash or the revocation time.
apiKeyView apiKeyJSON(const store::ApiKey& k) {
  // The values are matched to apiKeyView by position. Name and prefix have the same type, as do
  // the two optional times, so swapping them would still compile.
  return {k.id, k.name, k.prefix, k.permissions, k.created_at, k.revoked_at.has_value(), {k.last_used_at},
          {k.expires_at}};
}

}  // namespace

void Server::mount_account() {
  if (!deps_.JWT) return;
  // Turns a pointer to a member function into a Handler bound to this server, which must outlive
  // the routes.
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto owner = requireRole("owner");
  handle("GET /v1/account", chain(h(&Server::accountHandler), {acct::auth(*this)}));
  handle("GET /v1/account/takedowns", chain(h(&Server::accountTakedownsHandler), {acct::auth(*this)}));
  handle("PATCH /v1/account", chain(h(&Server::renameTenantHandler), {acct::auth(*this), owner, acct::csrf()}));
  handle("GET /v1/api-keys", chain(h(&Server::listAPIKeysHandler), {acct::auth(*this)}));
  // Creating and revoking keys ask for acct::session() on top of the owner role and acct::csrf();
  // renaming the account does not.
  handle("POST /v1/api-keys",
         chain(h(&Server::createAPIKeyHandler), {acct::auth(*this), owner, acct::session(), acct::csrf()}));
  handle("DELETE /v1/api-keys/{id}",
         chain(h(&Server::revokeAPIKeyHandler), {acct::auth(*this), owner, acct::session(), acct::csrf()}));
}

void Server::accountHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  auto t = deps_.Store->Queries.GetTenantByID(r.Context(), tid);
  if (!t) return writeError(w, 404, "tenant not found");
  acct::writeJSON(w, 200, accountView{t->id, t->name, t->slug, t->status});
}

void Server::accountTakedownsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  // The query arguments are fixed, so unlike listAPIKeysHandler this takes no paging from the
  // request.
  auto rows = deps_.Store->Queries.ListDmcaTakedownsByTenant(r.Context(), {tid, 200, 0});
  if (!rows) return writeError(w, 500, "list failed");
  std::vector<takedownView> out;
  out.reserve(rows->size());
  for (const auto& d : *rows)
    out.push_back({d.asset_id, d.asset_name, d.reason, d.status, d.created_at, {d.reverted_at}});
  acct::writeJSON(w, 200, wire::Json::Map({{"takedowns", wire::Json::Of(out)}}));
}

void Server::renameTenantHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  renameRequest req;
  if (!acct::decodeBody(r, req)) return writeError(w, 400, "invalid body");
  // Trimming comes before both checks, so a name of blanks is refused as empty. The trimmed name
  // is the one stored, audited and sent back.
  std::string name = trimmed(req.name);
  if (name.empty()) return writeError(w, 400, "name required");
  if (name.size() > kMaxNameBytes) return writeError(w, 400, "name too long (at most 255 bytes)");
  if (!deps_.Store->Queries.RenameTenant(r.Context(), {tid, name})) return writeError(w, 500, "rename failed");
  acct::audit(*this, r, tid, "tenant.rename", tid.String(), wire::Json::Map({{"name", name}}));
  acct::writeJSON(w, 200, wire::Json::Map({{"status", "renamed"}, {"name", name}}));
}

void Server::listAPIKeysHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  auto [limit, offset] = listParams(r);
  std::vector<store::ApiKey> rows;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(rows, q.ListAPIKeys(r.Context(), {tid, limit, offset}));
    return Ok();
  });
  if (!st) return writeError(w, 500, "list failed");
  std::vector<apiKeyView> out;
  out.reserve(rows.size());
  for (const auto& k : rows) out.push_back(apiKeyJSON(k));
  acct::writeJSON(w, 200, wire::Json::Map({{"api_keys", wire::Json::Of(out)}}));
}

void Server::createAPIKeyHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  createAPIKeyRequest req;
  (void)acct::decodeBody(r, req);  // the body is optional
  // Anything but "live" or "test" counts as "live", so a request without a body creates a live key
  // named "api key".
  std::string env = req.env == "live" || req.env == "test" ? req.env : "live";
  std::string name = trimmed(req.name);
  if (name.empty()) name = "api key";
  if (name.size() > kMaxNameBytes) return writeError(w, 400, "name too long (at most 255 bytes)");
  // The key is made before the transaction opens. Only its prefix and hash go into the row, so the
  // text cannot be read back from there later.
  auto key = auth::GenerateAPIKey(env);
  if (!key) return writeError(w, 500, "key gen failed");
  store::ApiKey row;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(int live, countLiveKeys(r.Context(), q, tid));
    // The refusal leaves before the insert, and the key generated above is simply dropped.
    if (live >= kMaxLiveAPIKeys) return Fail(errAPIKeyLimitErr());
    VOSTREL_ASSIGN(row, q.CreateAPIKey(r.Context(), {tid, name, key->prefix, key->hash, {}, std::nullopt}));
    return Ok();
  });
  if (!st) {
    // The limit has to be tested before the general failure, or the client would get a 500 for it.
    if (st.error().is(kAPIKeyLimit)) return writeError(w, 409, "api key limit reached");
    return writeError(w, 500, "create failed");
  }
  acct::audit(*this, r, tid, "apikey.create", row.id.String(), wire::Json::Map({{"name", row.name}, {"env", env}}));
  auto v = apiKeyJSON(row);
  acct::writeJSON(w, 201,
                  createdAPIKeyView{v.id, v.name, v.prefix, v.permissions, v.created_at, v.revoked, v.last_used_at,
                                    v.expires_at, key->key});
}

void Server::revokeAPIKeyHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid id");
  int64_t n = 0;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    // The tenant id goes into the query along with the key id, and the row count is carried out in
    // n. Zero rows is not an error here; it becomes the 404 below.
    VOSTREL_ASSIGN(n, q.RevokeAPIKey(r.Context(), {*id, tid}));
    return Ok();
  });
  // Both tests come before ForgetKey, so the key is dropped from the guards only after the
  // revocation has gone through. Forgetting it earlier would leave time for the still-live key to
  // be verified again.
  if (!st) return writeError(w, 500, "revoke failed");
  if (n == 0) return writeError(w, 404, "api key not found");
  // Verified here: refused from now on (other API processes within kKeyRecheck).
  guards_->ForgetKey(*id);
  acct::audit(*this, r, tid, "apikey.revoke", id->String());
  acct::writeNoContent(w);
}

}  // namespace vostrel::api
