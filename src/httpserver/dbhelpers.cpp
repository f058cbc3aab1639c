#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "auth/codec.h"
#include "httpserver/server.h"
#include "store/queries.h"
#include "store/store.h"

// The helpers that read the database: settings switches, the operator audit
// log and API-key principals.
namespace vostrel::httpserver {

namespace {
// A switch value: {"enabled": bool}. nullopt when it does not decode.
std::optional<bool> decode_switch(const std::string& v) {
  try {
    auto j = nlohmann::json::parse(v);
    if (!j.is_object()) return std::nullopt;
    if (!j.contains("enabled") || j["enabled"].is_null()) return false;
    if (!j["enabled"].is_boolean()) return std::nullopt;
    return j["enabled"].get<bool>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

bool Server::requireEmailVerification(const Context& ctx) const {
  if (!deps_.Store) return true;
  auto v = deps_.Store->Queries.GetSetting(ctx, "platform.require_email_verification");
  if (!v || v->empty()) return true;
  auto s = decode_switch(*v);
  return s ? *s : true;
}

bool Server::boolSettingDefaultOn(const Context& ctx, const std::string& key) const {
  auto v = deps_.Store->Queries.GetSetting(ctx, key);
  std::string val = v ? *v : "";
  if (val.empty()) return true;
  auto s = decode_switch(val);
  return s ? *s : true;
}

int64_t Server::intSettingDefault(const Context& ctx, const std::string& key, int64_t def) const {
  auto v = deps_.Store->Queries.GetSetting(ctx, key);
  if (!v || v->empty()) return def;
  try {
    auto j = nlohmann::json::parse(*v);
    if (!j.is_number_integer()) return def;
    auto n = j.get<int64_t>();
    return n <= 0 ? def : n;
  } catch (const std::exception&) {
    return def;
  }
}

void Server::auditPlatform(Request& r, const std::string& action, const std::string& target) const {
  auto op = platformAdminID(r);
  if (!op || !deps_.Store) return;
  (void)deps_.Store->Queries.InsertPlatformAuditEvent(r.Context(), {*op, action, target, store::RawJSON{"{}"}, clientIP(r)});
}


namespace {
Error refusal(int status, std::string msg) { return Error(std::move(msg)).set_status(status); }

// Readonly keys act as viewers, every other key as the tenant's owner.
auth::Claims keyClaims(const store::ApiKey& row) {
  auth::Claims c;
  c.UserID = row.id;
  c.TenantID = row.tenant_id;
  c.Role = "owner";
  for (auto& p : row.permissions)
    if (p == "readonly") c.Role = "viewer";
  return c;
}
}  // namespace

// A presented key is verified with argon2 once; afterwards a keyed hash of it
// finds the verification, and only the key's row is read again (at most every
// kKeyRecheck) to see that it is still live. Failed checks are limited per
// address and per prefix before any hash runs, and at most a few hashes run
// at once for keys, so a flood of wrong keys cannot starve sign-ins.
Result<auth::Claims> Server::apiKeyClaims(Request& r, const std::string& key) {
  if (!deps_.Store) return Fail(refusal(401, "invalid api key"));
  std::string prefix = auth::APIKeyPrefix(key);
  if (prefix.rfind("vk_", 0) != 0) return Fail(refusal(401, "invalid api key"));
  const Context& ctx = r.Context();
  auto now = std::chrono::steady_clock::now();
  std::string digest = auth::detail::HMAC("sha256", keyCacheSecret_, key);
  auto lookup = [&]() -> Result<std::optional<store::ApiKey>> {
    auto row = deps_.Store->Queries.GetAPIKeyByPrefix(ctx, prefix);
    if (row) return std::optional<store::ApiKey>(std::move(*row));
    if (row.error().is(db::kNoRows)) return std::optional<store::ApiKey>();
    return Fail(refusal(503, "credentials cannot be checked now"));
  };

  if (auto hit = verifiedKeys.get(digest, now)) {
    if (now - hit->checked < kKeyRecheck) return hit->claims;
    VOSTREL_ASSIGN(auto row, lookup());
    if (!row || row->id != hit->key_id || row->key_hash != hit->key_hash) {
      verifiedKeys.erase(digest);
      return Fail(refusal(401, "invalid api key"));
    }
    auto c = keyClaims(*row);
    verifiedKeys.put(digest, {c, row->id, row->key_hash, now}, now);
    (void)deps_.Store->Queries.TouchAPIKey(ctx, row->id);  // last-used time only
    return c;
  }

  // A token per address and per prefix is taken for the attempt and given
  // back when the key proves right: failures (and refusals by the prefix
  // limit) use the limits up.
  std::string ip = clientIP(r);
  auto busy = [] { return Fail(refusal(429, "too many failed api key attempts, try again later")); };
  if (!keyFailsByIP.allow(ip, now)) return busy();
  VOSTREL_ASSIGN(auto row, lookup());
  if (!row) return Fail(refusal(401, "invalid api key"));
  // A prefix that failed lately is suspect: its checks get one slot of
  // their own and never wait, so they cannot keep clean keys from theirs.
  bool clean = false;
  if (!keyFailsByPrefix.allow(prefix, now, &clean)) return busy();  // counts against the address too
  bool suspect = !clean;
  bool ok;
  {
    auto slot = suspect ? suspectKeyHashes.acquire_for(std::chrono::nanoseconds(0))
                        : keyHashes.acquire_for(std::chrono::seconds(1));
    // Refused for want of a slot: the tokens stay spent, or a crowd of
    // wrong keys would keep its allowance by queueing.
    if (!slot) return Fail(refusal(429, "too many api key checks at once, try again later"));
    ok = auth::VerifyAPIKey(key, row->key_hash);
  }
  if (!ok) return Fail(refusal(401, "invalid api key"));
  keyFailsByIP.refund(ip);
  keyFailsByPrefix.refund(prefix);
  auto c = keyClaims(*row);
  verifiedKeys.put(digest, {c, row->id, row->key_hash, now}, now);
  (void)deps_.Store->Queries.TouchAPIKey(ctx, row->id);  // last-used time only
  return c;
}

Result<std::string> Server::memberRole(const Context& ctx, const auth::Claims& c) {
  auto now = std::chrono::steady_clock::now();
  auto state = members.get(c.UserID, now);
  if (!state) {
    auto u = deps_.Store->Queries.GetUserByID(ctx, {.id = c.UserID, .tenant_id = c.TenantID});
    if (!u && !u.error().is(db::kNoRows)) return Fail(refusal(503, "credentials cannot be checked now"));
    state = u ? MemberState{u->role, u->status} : MemberState{};
    members.put(c.UserID, *state, now);
  }
  if (state->status.empty()) return Fail(refusal(401, "invalid token"));
  if (state->status != "active") return Fail(refusal(401, "account is not active"));
  return state->role;
}

}  // namespace vostrel::httpserver
