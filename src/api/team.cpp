/*
 * Lets a tenant list its users and lets its owner invite them, change their role, and suspend or
 * reactivate them. Owners are protected at two points: grantableRole keeps the owner role from
 * being handed out, and the role and status transactions read the target first and fail with
 * kOwnerTarget if it is an owner. After such a change the handler calls ForgetMember so that the
 * guards stop using what they remember of that user, then audits and answers.
 */
#include <utf8proc.h>

#include <vector>

#include "auth/auth.h"
#include "auth/refresh.h"
#include "api/acct.h"
#include "api/server.h"
#include "store/queries.h"
#include "store/store.h"
#include "tenant/tenant.h"
#include "wire/text.h"

namespace vostrel::api {

namespace {

// The identity of "the target is an owner" inside the role and status transactions.
constexpr ErrorKind kOwnerTarget{"team: target is an owner"};

// The role is free text at this point; the handler must pass it through grantableRole before use.
struct inviteRequest {
  std::string email, name, role;
  VOSTREL_FIELDS(email, name, role)
};
struct roleRequest {
  std::string role;
  VOSTREL_FIELDS(role)
};
struct statusRequest {
  std::string status;
  VOSTREL_FIELDS(status)
};

// The part of store::User that clients may see. teamUserJSON fills it by position, so reordering
// the string fields here would compile and silently swap values.
struct teamUserView {
  Uuid id;
  std::string email, name, role, status;
  Time created_at{};
  VOSTREL_FIELDS(id, email, name, role, status, created_at)
};
// As teamUserView plus the generated password. Kept as a separate type so that the listing has no
// field that could carry one.
struct invitedUserView {
  Uuid id;
  std::string email, name, role, status;
  Time created_at{};
  std::string temp_password;
  VOSTREL_FIELDS(id, email, name, role, status, created_at, temp_password)
};

teamUserView teamUserJSON(const store::User& u) { return {u.id, u.email, u.name, u.role, u.status, u.created_at}; }

// 18 random bytes as unpadded base64url: 24 characters.
Result<std::string> randPassword() { return auth::RandToken(18); }

// Accepts tab to carriage return, space, U+0085, U+00A0 and the Unicode separator categories.
bool isSpaceRune(char32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0) return true;
  // U+1680 is the first separator after U+00A0, so lower code points need no category lookup.
  if (r < 0x1680) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Lower case (Unicode), then surrounding white space removed.
std::string normaliseEmail(std::string_view in) {
  std::vector<char32_t> runes;
  // Walks by code point and not by byte: DecodeRune reports through n how many bytes it used, and
  // i moves on by that much.
  for (size_t i = 0; i < in.size();) {
    size_t n = 1;
    runes.push_back(static_cast<char32_t>(
        utf8proc_tolower(static_cast<utf8proc_int32_t>(wire::DecodeRune(in, i, n)))));
    i += n;
  }
  size_t b = 0, e = runes.size();
  while (b < e && isSpaceRune(runes[b])) ++b;
  while (e > b && isSpaceRune(runes[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) wire::AppendRune(out, runes[i]);
  return out;
}

// Leaves out "owner", so neither an invitation nor a role change can create a second one.
bool grantableRole(const std::string& role) { return role == "member" || role == "viewer"; }

}  // namespace

// Listing needs a login only. The three changing routes add the owner role, acct::session and the
// CSRF check; a new changing route should carry the same chain.
void Server::mount_team() {
  if (!deps_.JWT) return;
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto owner = requireRole("owner");
  handle("GET /v1/team", chain(h(&Server::listTeamHandler), {acct::auth(*this)}));
  handle("POST /v1/team",
         chain(h(&Server::inviteTeamHandler), {acct::auth(*this), owner, acct::session(), acct::csrf()}));
  handle("PATCH /v1/team/{id}/role",
         chain(h(&Server::updateTeamRoleHandler), {acct::auth(*this), owner, acct::session(), acct::csrf()}));
  handle("POST /v1/team/{id}/status",
         chain(h(&Server::setTeamStatusHandler), {acct::auth(*this), owner, acct::session(), acct::csrf()}));
}

void Server::listTeamHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  auto [limit, offset] = listParams(r);
  std::vector<store::User> rows;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(rows, q.ListUsers(r.Context(), {tid, limit, offset}));
    return Ok();
  });
  if (!st) return writeError(w, 500, "list failed");
  // Rows are copied into the view type so that other columns of the user row do not reach the
  // answer.
  std::vector<teamUserView> out;
  out.reserve(rows.size());
  for (const auto& u : rows) out.push_back(teamUserJSON(u));
  acct::writeJSON(w, 200, wire::Json::Map({{"team", wire::Json::Of(out)}}));
}

void Server::inviteTeamHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  inviteRequest req;
  if (!acct::decodeBody(r, req)) return writeError(w, 400, "invalid body");
  // Normalised before it is checked and stored, so that addresses differing only in case or outer
  // blanks become the same string.
  std::string email = normaliseEmail(req.email);
  // A light test: some text containing an "@" is enough.
  if (email.empty() || email.find('@') == std::string::npos) return writeError(w, 400, "valid email required");
  if (!grantableRole(req.role)) return writeError(w, 400, "role must be member or viewer");
  // Both limits are in bytes; the address is measured in its normalised form, the name as it was
  // sent.
  if (req.name.size() > kMaxNameBytes || email.size() > kMaxNameBytes)
    return writeError(w, 400, "name and email must be at most 255 bytes");
  // Made only after the input checks, so a refused request costs no hashing. CreateUser gets the
  // hash, and the clear text leaves once, in the 201 answer.
  auto pw = randPassword();
  if (!pw) return writeError(w, 500, "password gen failed");
  auto hash = auth::HashPassword(*pw);
  if (!hash) return writeError(w, 500, "hash failed");
  store::User u;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(u, q.CreateUser(r.Context(), {tid, email, *hash, req.name, req.role, true}));
    return Ok();
  });
  if (!st) return writeError(w, 409, "could not create user (email may already exist)");
  // Records address and role but not the password.
  acct::audit(*this, r, tid, "team.invite", u.id.String(), wire::Json::Map({{"email", email}, {"role", req.role}}));
  acct::writeJSON(w, 201, invitedUserView{u.id, u.email, u.name, u.role, u.status, u.created_at, *pw});
}

void Server::updateTeamRoleHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid id");
  roleRequest req;
  if (!acct::decodeBody(r, req)) return writeError(w, 400, "invalid body");
  if (!grantableRole(req.role)) return writeError(w, 400, "role must be member or viewer");
  auto c = claimsFromContext(r.Context());
  // Stops owners from changing their own role; the status handler has the same rule, so they
  // cannot suspend themselves either.
  if (c && c->UserID == *id) return writeError(w, 403, "cannot change your own role");
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    // Reads the user in the same transaction as the update. Returning the failure for an owner
    // leaves the lambda before UpdateUserRole is called.
    VOSTREL_ASSIGN(auto u, q.GetUserByID(r.Context(), {*id, tid}));
    if (u.role == "owner") return Fail(kOwnerTarget.name, &kOwnerTarget);
    return q.UpdateUserRole(r.Context(), {*id, tid, req.role});
  });
  if (!st) {
    // Recognised by the error's identity, not its text, which separates the 403 for an owner from
    // the 404 given for other failures.
    if (st.error().is(kOwnerTarget)) return writeError(w, 403, "the owner role cannot be changed");
    return writeError(w, 404, "user not found");
  }
  // Must follow the successful update: forgetting earlier would let a request in between load the
  // old role again.
  guards_->ForgetMember(*id);  // this process at once, the others within kMemberTTL
  acct::audit(*this, r, tid, "team.role", id->String(), wire::Json::Map({{"role", req.role}}));
  acct::writeJSON(w, 200, wire::Json::Map({{"status", "updated"}, {"role", req.role}}));
}

void Server::setTeamStatusHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid id");
  statusRequest req;
  if (!acct::decodeBody(r, req)) return writeError(w, 400, "invalid body");
  // Only these two exact words pass, so no other status can reach SetUserStatus.
  if (req.status != "active" && req.status != "suspended")
    return writeError(w, 400, "status must be active or suspended");
  auto c = claimsFromContext(r.Context());
  if (c && c->UserID == *id) return writeError(w, 403, "cannot change your own status");
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    // Same pattern as the role change: the owner test comes before the write, within one
    // transaction.
    VOSTREL_ASSIGN(auto u, q.GetUserByID(r.Context(), {*id, tid}));
    if (u.role == "owner") return Fail(kOwnerTarget.name, &kOwnerTarget);
    return q.SetUserStatus(r.Context(), {*id, tid, req.status});
  });
  if (!st) {
    if (st.error().is(kOwnerTarget)) return writeError(w, 403, "the owner cannot be suspended");
    return writeError(w, 404, "user not found");
  }
  // A suspended user's sessions end now, so a later reactivation does not
  // bring back sessions opened before the suspension.
  if (req.status == "suspended" && deps_.Refresh) {
    // The new status is already stored by now, so a failed revocation is logged and the request
    // still answers 200.
    if (auto rv = deps_.Refresh->RevokeUser(r.Context(), *id); !rv)
      logger_.Warn("team suspend: refresh revoke failed", {{"err", rv.error().message()}});
  }
  // Runs for both directions, since a reactivated user must also stop being judged by the
  // remembered status.
  guards_->ForgetMember(*id);
  acct::audit(*this, r, tid, "team.status", id->String(), wire::Json::Map({{"status", req.status}}));
  acct::writeJSON(w, 200, wire::Json::Map({{"status", req.status}}));
}

}  // namespace vostrel::api
