/*
 * Keeps refresh tokens in Redis under their hash, each usable for one rotation. Issue stores the
 * owner with an expiry and adds the key to a per-user set; Rotate consumes the old token and calls
 * Issue for the same owner. Validate only reads, and RevokeUser walks the set to delete what it
 * names. The token itself is returned to the caller and never written to Redis.
 */
#include "auth/refresh.h"

#include "auth/auth.h"
#include "auth/codec.h"
#include "redis/redis.h"

namespace vostrel::auth {

namespace {
// Redis runs a script atomically, so of two rotations racing with the same token only one gets the
// owner; the other sees nil.
constexpr const char* kRotate =
    "\nlocal v = redis.call('GET', KEYS[1])\nif v then redis.call('DEL', KEYS[1]) end\nreturn v\n";

// Each user's live token keys, so all of them can be ended at once.
std::string UserSet(const Uuid& u) { return "vostrel:refresh:user:" + u.String(); }

Error Invalid() { return Error(kInvalidRefreshToken.name, &kInvalidRefreshToken); }

Result<RefreshOwner> ParseOwner(std::string_view v) {
  auto c = v.find(':');
  if (c == std::string_view::npos) return Fail(Invalid());
  auto u = Uuid::Parse(v.substr(0, c));
  auto t = Uuid::Parse(v.substr(c + 1));
  if (!u || !t) return Fail(Invalid());
  return RefreshOwner{*u, *t};
}
}  // namespace

const char* RefreshStore::RotateScript() { return kRotate; }

std::string RefreshStore::Key(std::string_view token) { return "vostrel:refresh:" + detail::SHA256Hex(token); }

Result<std::string> RefreshStore::Issue(const Context& ctx, const Uuid& user, const Uuid& tenant) const {
  std::string tok = "vr_" + RandToken(32);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl_);
  // Redis refuses an expiry of zero, which a ttl below one second would truncate to.
  if (secs.count() < 1) secs = std::chrono::seconds(1);
  auto st = rdb_->Set(ctx, Key(tok), user.String() + ":" + tenant.String(), secs);
  if (!st) return Fail(st.error().wrap("auth: store refresh"));
  // Index for RevokeUser; losing it only weakens revocation, never a sign-in.
  auto key = Key(tok);
  (void)rdb_->Do(ctx, {"SADD", UserSet(user), key});
  (void)rdb_->Do(ctx, {"EXPIRE", UserSet(user), std::to_string(secs.count())});  // see above
  return tok;
}

Result<RefreshOwner> RefreshStore::Validate(const Context& ctx, std::string_view token) const {
  auto v = rdb_->Get(ctx, Key(token));
  if (!v || !*v) return Fail(Invalid());
  return ParseOwner(**v);
}

Result<std::string> RefreshStore::Rotate(const Context& ctx, std::string_view old_token) const {
  static const redis::Script kScript(kRotate);
  auto r = rdb_->Run(ctx, kScript, {Key(old_token)}, {});
  if (!r) return Fail(r.error().wrap("auth: rotate"));
  if (r->IsError()) return Fail(Error(r->Err()->message).wrap("auth: rotate"));
  // Nil means the token is unknown, expired or already rotated; all three look the same to the
  // caller.
  if (r->IsNil() || !r->Str() || r->Str()->empty()) return Fail(Invalid());
  VOSTREL_ASSIGN(auto owner, ParseOwner(*r->Str()));
  (void)rdb_->Do(ctx, {"SREM", UserSet(owner.user), Key(old_token)});  // a stale index entry only names a gone token
  // The new token gets the full ttl again, counted from now.
  return Issue(ctx, owner.user, owner.tenant);
}

Status RefreshStore::Revoke(const Context& ctx, std::string_view token) const {
  // Deleting a missing key is no error in Redis, so revoking twice succeeds.
  auto r = rdb_->Del(ctx, {Key(token)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status RefreshStore::RevokeUser(const Context& ctx, const Uuid& user) const {
  auto m = rdb_->Do(ctx, {"SMEMBERS", UserSet(user)});
  if (!m) return Fail(m.error());
  std::vector<std::string> keys;
  if (auto* a = m->Array())
    for (auto& e : *a)
      if (auto* s = e.Str()) keys.push_back(*s);
  // The set goes in the same DEL as the tokens, which also means the key list is never empty.
  // Entries for tokens already gone are ignored.
  keys.push_back(UserSet(user));
  auto d = rdb_->Del(ctx, keys);
  if (!d) return Fail(d.error());
  return Ok();
}

}  // namespace vostrel::auth
