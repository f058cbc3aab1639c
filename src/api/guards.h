#pragma once
// The route guards, as middleware values declared with each route:
//   User()     an access token (bearer or vl_access cookie) or an API key;
//              puts the claims and the tenant into the context (401 otherwise)
//   Role(r)    the principal's tenant role is at least r ("viewer" < "member" < "owner")
//   Session()  refuses API-key principals (403)
//   CSRF()     double-submit check on cookie-authenticated writes
//   Operator() a platform operator token (bearer or vl_platform cookie)
//   Worker()   a worker node token ("vwk_..."), Edge() an edge node token
//              ("vek_..."): an active node within its rate, its row (as read
//              before the last-seen update) in the request (guards_nodes.cpp);
//              EdgeForVisitors() the same without the node's rate, for routes
//              that an edge calls once per visitor and that limit per visitor
// They hold the credential caches and limiters, so that each check stays cheap.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/limiters.h"
#include "api/read_through_cache.h"
#include "auth/auth.h"
#include "base/context.h"
#include "base/uuid.h"
#include "http/response.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
struct WorkerNode;
struct EdgeNode;
}  // namespace vostrel::store
namespace vostrel::settingcache {
class TenantCache;
class MaintenanceCache;
}  // namespace vostrel::settingcache

namespace vostrel::api {

class Guards {
 public:
  struct Services {
    auth::JWTIssuer* jwt = nullptr;
    store::Store* store = nullptr;  // absent: API keys refused, members not re-checked
    settingcache::TenantCache* tenant_status = nullptr;
    settingcache::MaintenanceCache* maintenance = nullptr;
  };
  Guards(Services s, logging::Logger log);

  http::Middleware User() const;
  static http::Middleware Role(std::string min_role);
  // Credentials and membership change only in a user's session, so that
  // nothing a key makes outlives the key.
  static http::Middleware Session();
  static http::Middleware CSRF();
  http::Middleware Operator() const;

  http::Middleware Worker() const;
  http::Middleware Edge() const;
  // Edge() without the per-node rate: for the routes an edge calls on behalf
  // of each of its visitors, which limit each visitor's address themselves
  // (one shared budget would turn an edge's popularity into refusals).
  http::Middleware EdgeForVisitors() const;
  // The node row the Worker() / Edge() guard put into the request; nullptr when there is none.
  static const store::WorkerNode* WorkerNodeOf(const http::Request& r);
  static const store::EdgeNode* EdgeNodeOf(const http::Request& r);

  http::Handler UserHandler(http::Handler next) const;
  http::Handler WorkerHandler(http::Handler next) const;
  http::Handler EdgeHandler(http::Handler next, bool node_rate = true) const;
  http::Handler OperatorHandler(http::Handler next) const;
  static http::Handler CSRFHandler(http::Handler next);
  static http::Handler SessionHandler(http::Handler next);

  // A member's role or status changed, or a key was revoked: this process
  // forgets it at once (the others within kMemberTTL / kKeyRecheck).
  void ForgetMember(const Uuid& user) const { members_.Forget(user); }
  void ForgetKey(const Uuid& key_id) const;

  // API keys verified lately, by a keyed hash of the presented key (their
  // rows are read again every kKeyRecheck); members' current role and status.
  static constexpr std::chrono::seconds kKeyRecheck{3}, kMemberTTL{3};
  // An operator's status is read again at most this long after the last
  // read: a suspended or deleted operator's tokens stop within it.
  static constexpr std::chrono::seconds kOperatorTTL{3};

 private:
  struct VerifiedKey {
    auth::Claims claims;
    Uuid key_id;
    std::string key_hash;
    SteadyTime checked;
  };
  struct MemberState {
    std::string role, status;  // empty status: no such member
  };
  // The principal of an API key, or the refusal (its status: 401, 429, 503).
  Result<auth::Claims> APIKeyClaims(http::Request& r, const std::string& key) const;
  // The member's current role, or the refusal when suspended or gone; state
  // is what members_ holds for them, read when empty.
  Result<std::string> MemberRole(const Context& ctx, const auth::Claims& c, std::optional<MemberState> state) const;
  // Ok while the operator exists and is "active"; otherwise the refusal
  // (401, or 503 when the status cannot be read).
  Status OperatorActive(const Context& ctx, const Uuid& op) const;

  Services s_;
  logging::Logger log_;
  std::string key_cache_secret_;  // random per process: keys the verified-key cache
  // The caches and limiters change under const checks: each is locked inside.
  mutable ExpiringMap<std::string, VerifiedKey> verified_keys_{std::chrono::minutes(10)};
  ReadThroughCache<Uuid, MemberState> members_{kMemberTTL};
  ReadThroughCache<Uuid, std::string> operators_{kOperatorTTL};  // status; "" when gone
  mutable IPRateLimiter key_fails_by_ip_{0.1, 10};               // 10 failures, then one per 10 s
  mutable SlotGate key_hashes_{2}, suspect_key_hashes_{1};
  // Node tokens: 5 requests a second per node after a burst of 20; the
  // node's last-seen row written at most every 30 s.
  mutable RateLimiter node_rate_{5, 20};
  mutable DebounceGate node_touch_{std::chrono::seconds(30)};
};

// What the guards put into the request, and the credentials they read.
struct PlatformKey {};
struct ViaAPIKey {};  // set when the request was authenticated by an API key
std::optional<auth::Claims> ClaimsFromContext(const Context& ctx);
// The operator the Operator() guard admitted.
std::optional<Uuid> PlatformAdminId(const http::Request& r);
int RoleRank(std::string_view role);
bool HasRole(const http::Request& r, std::string_view min_role);
std::string ExtractToken(const http::Request& r);
std::string ExtractPlatformToken(const http::Request& r);

}  // namespace vostrel::api
