/*
 * Lists a tenant's users and lets its owner add one, change a role, or suspend and reactivate. The
 * three changing routes require the owner role, a session and the CSRF check. SetRole and
 * SetStatus share one pattern: refuse the caller's own account, read the target and refuse an
 * owner inside the transaction, write, then make the guards forget the member. Successful changes
 * are audited afterwards.
 */
#include "api/tenant/team.h"

#include <vector>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "auth/auth.h"
#include "auth/refresh.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

// The identity of "the target is an owner" inside the role and status transactions.
constexpr ErrorKind kOwnerTarget{"team: target is an owner"};

// Invite checks email and role for content; name may stay empty and is only limited in length.
struct InviteRequest {
  std::string email, name, role;
  VOSTREL_FIELDS(email, name, role)
};
struct RoleRequest {
  std::string role;
  VOSTREL_FIELDS(role)
};
struct StatusRequest {
  std::string status;
  VOSTREL_FIELDS(status)
};

// Filled by position in the field order of the answer type. The password hash of the user row is
// left out.
answers::TeamUser UserView(const store::User& u) { return {u.id, u.email, u.name, u.role, u.status, u.created_at}; }

// 18 random bytes as unpadded base64url: 24 characters.
Result<std::string> RandPassword() { return auth::RandToken(18); }

// "owner" is not accepted, so neither an invitation nor a role change can make another owner.
bool GrantableRole(const std::string& role) { return role == "member" || role == "viewer"; }

}  // namespace

void TeamGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (TeamGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto owner = Guards::Role("owner");
  routes.Handle("GET /v1/team", {g.User()}, h(&TeamGroup::List));
  // NoStore is needed on this route because the answer contains the new user's password in plain
  // text.
  routes.Handle("POST /v1/team", {g.User(), owner, Guards::Session(), Guards::CSRF(), kit::NoStore()},
                h(&TeamGroup::Invite));
  routes.Handle("PATCH /v1/team/{id}/role", {g.User(), owner, Guards::Session(), Guards::CSRF()},
                h(&TeamGroup::SetRole));
  routes.Handle("POST /v1/team/{id}/status", {g.User(), owner, Guards::Session(), Guards::CSRF()},
                h(&TeamGroup::SetStatus));
}

void TeamGroup::List(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto [limit, offset] = kit::ListParams(r);
  std::vector<store::User> rows;
  auto st =
      store_->WithTenantRead(r.Context(), *tid, [&, limit = limit, offset = offset](store::ReadQueries& q) -> Status {
        VOSTREL_ASSIGN(rows, q.ListUsers(r.Context(), {*tid, limit, offset}));
        return Ok();
      });
  if (!st) return kit::WriteError(w, 500, "list failed");
  answers::Team out;
  out.team.reserve(rows.size());
  for (const auto& u : rows) out.team.push_back(UserView(u));
  kit::WriteJSON(w, 200, out);
}

void TeamGroup::Invite(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  InviteRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  // Normalised before the checks and the insert, so spellings that differ only in case or outer
  // blanks reach the store as the same address.
  std::string email = kit::TrimSpace(kit::ToLower(req.email));
  if (email.empty() || email.find('@') == std::string::npos) return kit::WriteError(w, 400, "valid email required");
  if (!GrantableRole(req.role)) return kit::WriteError(w, 400, "role must be member or viewer");
  // Measured in bytes on the normalised email but on the name exactly as sent.
  if (req.name.size() > kit::kMaxNameBytes || email.size() > kit::kMaxNameBytes)
    return kit::WriteError(w, 400, "name and email must be at most 255 bytes");
  // The plain password lives only in this variable and in the answer; the store gets the hash. The
  // owner has to pass it on, since it cannot be read back later.
  auto pw = RandPassword();
  if (!pw) return kit::WriteError(w, 500, "password gen failed");
  // Hashed before the transaction opens, so the time hashing takes does not hold a transaction
  // open.
  auto hash = auth::HashPassword(*pw);
  if (!hash) return kit::WriteError(w, 500, "hash failed");
  store::User u;
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(u, q.CreateUser(r.Context(), {*tid, email, *hash, req.name, req.role, true}));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 409, "could not create user (email may already exist)");
  // The audit row records the address and role, not the password.
  kit::AuditTenant(audit_, r, *tid, "team.invite", u.id.String(),
                   wire::Json::Map({{"email", email}, {"role", req.role}}));
  kit::WriteJSON(w, 201, answers::InvitedUser{u.id, u.email, u.name, u.role, u.status, u.created_at, *pw});
}

void TeamGroup::SetRole(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  RoleRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  if (!GrantableRole(req.role)) return kit::WriteError(w, 400, "role must be member or viewer");
  auto c = ClaimsFromContext(r.Context());
  // Compared before the store is touched: an owner cannot give up the role by accident.
  if (c && c->user_id == *id) return kit::WriteError(w, 403, "cannot change your own role");
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) -> Status {
    // The current role is read in the same transaction that writes the new one, and a missing user
    // ends the lambda here, which leads to the 404 below.
    VOSTREL_ASSIGN(auto u, q.GetUserByID(r.Context(), {*id, *tid}));
    // Fails with its own error kind, so the code after the transaction can tell an owner (403)
    // from the other failures (404).
    if (u.role == "owner") return Fail(kOwnerTarget.name, &kOwnerTarget);
    return q.UpdateUserRole(r.Context(), {*id, *tid, req.role});
  });
  if (!st) {
    if (st.error().is(kOwnerTarget)) return kit::WriteError(w, 403, "the owner role cannot be changed");
    return kit::WriteError(w, 404, "user not found");
  }
  // Must follow the commit: if the member were forgotten earlier, a request in between could load
  // the old role again.
  guards_->ForgetMember(*id);  // this process at once, the others within kMemberTTL
  kit::AuditTenant(audit_, r, *tid, "team.role", id->String(), wire::Json::Map({{"role", req.role}}));
  kit::WriteJSON(w, 200, answers::RoleChanged{req.role, "updated"});
}

void TeamGroup::SetStatus(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  StatusRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  // Exact match only: "Active" or an empty status is refused.
  if (req.status != "active" && req.status != "suspended")
    return kit::WriteError(w, 400, "status must be active or suspended");
  auto c = ClaimsFromContext(r.Context());
  // Keeps an owner from locking themselves out.
  if (c && c->user_id == *id) return kit::WriteError(w, 403, "cannot change your own status");
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto u, q.GetUserByID(r.Context(), {*id, *tid}));
    // Blocks both directions: an owner can be neither suspended nor set to active here.
    if (u.role == "owner") return Fail(kOwnerTarget.name, &kOwnerTarget);
    return q.SetUserStatus(r.Context(), {*id, *tid, req.status});
  });
  if (!st) {
    if (st.error().is(kOwnerTarget)) return kit::WriteError(w, 403, "the owner cannot be suspended");
    return kit::WriteError(w, 404, "user not found");
  }
  // A suspended user's sessions end now, so a later reactivation does not
  // bring back sessions opened before the suspension.
  if (req.status == "suspended" && refresh_) {
    // A failed revoke is only logged, because the suspension is already committed and stands on
    // its own.
    if (auto rv = refresh_->RevokeUser(r.Context(), *id); !rv)
      log_.Warn("team suspend: refresh revoke failed", {{"err", rv.error().message()}});
  }
  // Runs for both values, so a reactivated user is also seen with the new status. guards_ is used
  // without a null test, unlike refresh_, so it must be set.
  guards_->ForgetMember(*id);
  kit::AuditTenant(audit_, r, *tid, "team.status", id->String(), wire::Json::Map({{"status", req.status}}));
  kit::WriteJSON(w, 200, answers::Status{req.status});
}

}  // namespace vostrel::api
