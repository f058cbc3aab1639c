#pragma once
// What every edge route checks before it serves: CORS and security headers,
// the maintenance and local-edge switches, the playback token and the
// viewer's address, and whether the asset may play now. The file-store
// downloads use the same gates.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/uuid.h"
#include "edge/options.h"
#include "http/request.h"
#include "http/response.h"
#include "playtoken/playtoken.h"

namespace vostrel::edge {

// A token whose signature was checked, kept with its ids parsed once, so
// that the routes and the playback decision parse nothing per request.
struct Granted : playtoken::Grant {
  std::optional<Uuid> tenant_id, asset_id;  // unset: not an id
};
using GrantRef = std::shared_ptr<const Granted>;

class Gates {
 public:
  explicit Gates(const Options& o);

  // An OPTIONS answer.
  void preflight(http::ResponseWriter& w, http::Request& r) const;
  // Headers, then the switches as last read (asking for them again moves the
  // request to a worker); true when answered.
  bool Check(http::ResponseWriter& w, http::Request& r) const;
  // Headers, then the switches asked for now, for a route already on a
  // worker (the file-store download); true when answered.
  bool CheckAsked(http::ResponseWriter& w, const http::Request& r) const;
  std::string RealClientIp(const http::Request& r) const;
  Result<GrantRef> verify(const http::Request& r, std::string_view asset) const;
  // False once answered: the asset may not be played now (its refusal is
  // written), or the request moved to a worker to ask.
  bool playable(http::ResponseWriter& w, const Context& ctx, const Granted& g) const;
  bool playable(http::ResponseWriter& w, const Context& ctx, std::string_view tenant, std::string_view asset) const;
  // What most routes open with: Check, the token for asset, and playable.
  // nullptr once answered (403 "forbidden" without a valid token).
  GrantRef Admit(http::ResponseWriter& w, http::Request& r, std::string_view asset) const;
  // The clock of the kept answers (tests set their own).
  std::chrono::steady_clock::time_point now() const;

 private:
  // Tokens whose signature was checked, so a player's segment requests cost
  // a lookup rather than an Ed25519 verification each; expiry and address are
  // checked on every use. Each thread looks first in a copy of its own, which
  // a hot request reads and counts references in without touching what
  // another core writes; tok_cache_ is shared behind it.
  Result<GrantRef> VerifyToken(const std::string& token, const std::string& ip) const;
  void SetCors(http::ResponseWriter& w) const;
  void SetSecurityHeaders(http::ResponseWriter& w, const http::Request& r) const;
  // The gates' answers once their switches are read; true when answered.
  static bool WriteMaintenance(http::ResponseWriter& w, const settingcache::MaintenanceState& st);
  static bool WriteLocalEdgeDisabled(http::ResponseWriter& w, bool allowed);

  std::string cors_origin_, cdn_secret_;
  bool trust_proxy_;
  // Each switch asked for (may wait) and as known without asking; chosen
  // when the gates are built, so that no request checks for an absent one.
  std::function<settingcache::MaintenanceState(const Context&)> maint_;
  std::function<bool(const Context&)> local_edge_;
  std::function<std::optional<settingcache::MaintenanceState>()> maint_known_;
  std::function<std::optional<bool>()> local_edge_known_;
  // playable for parsed ids: the playback decision's, or every asset plays.
  using Playable = std::function<bool(http::ResponseWriter&, const Context&, const std::optional<Uuid>&,
                                      const std::optional<Uuid>&)>;
  Playable playable_;
  UnboundCache::Clock clock_;
  playtoken::Verifier verifier_;
  const uint64_t id_;          // tells this instance's thread copies from another's
  mutable std::mutex tok_mu_;  // guards tok_cache_
  mutable std::unordered_map<std::string, GrantRef> tok_cache_;
};

}  // namespace vostrel::edge
