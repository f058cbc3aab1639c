#pragma once
// The file store's public routes: the landing page /f/{id}, the password
// unlock, the proof-of-work challenge, abuse reports and the gated download
// /v1/store/dl/{id}. No guard: each route does its own checks, with
// per-address limiters taken before any password is hashed.
#include "api/group.h"
#include "api/limiters.h"
#include "api/store_shared.h"
#include "base/expiring.h"
#include "filestore/download.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
struct StoreFile;
}  // namespace vostrel::store
namespace vostrel::storage {
class Backend;
}
namespace vostrel::storagerouter {
class Router;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::usage {
class Recorder;
}
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::filestore {
class Gate;
struct LandingData;
}  // namespace vostrel::filestore

namespace vostrel::api {

class StorePagesGroup final : public RouteGroup {
 public:
  struct Services {
    store::Store* store;
    storage::Backend* backend;        // the routing backend; absent: downloads answer 500 "storage unavailable"
    storagerouter::Router* router;    // absent: every object through backend
    const filestore::Gate* gate;      // absent: no tokens, the challenge routes answer 503
    settingcache::TenantCache* caps;  // absent: counts always show
    plans::Service* plans;            // absent: no transfer caps, no expiry
    usage::Recorder* usage;           // absent: egress is not recorded
    storefiles::Links links;
    bool cookie_secure = true;  // the unlock cookie's Secure flag
  };
  StorePagesGroup(Services s, logging::Logger log) : s_(std::move(s)), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Landing(http::ResponseWriter& w, http::Request& r);
  void Unlock(http::ResponseWriter& w, http::Request& r);
  void Report(http::ResponseWriter& w, http::Request& r);
  void ChallengeIssue(http::ResponseWriter& w, http::Request& r);
  void ChallengeVerify(http::ResponseWriter& w, http::Request& r);
  void Download(http::ResponseWriter& w, http::Request& r);

  // The unlock's token kept in a cookie of the file's landing path, so that
  // the page the unlock redirects to (and its reloads) stays unlocked; ""
  // when there is none, or it is not a valid token for this file and address.
  std::string UnlockedToken(const http::Request& r, const Uuid& id, const std::string& ip) const;

  // The file of a landing path (UUID or public slug); false when none.
  bool ResolveID(const Context& ctx, const std::string& text, Uuid* out);
  // The servable file and its size (from the asset row read to check it),
  // or false after writing its error page.
  bool ResolveFile(http::ResponseWriter& w, http::Request& r, const Uuid& id, store::StoreFile* out,
                   int64_t* size_bytes);
  filestore::LandingData Build(const Context& ctx, const std::string& pt, const std::string& notice,
                               const std::string& ip, const Uuid& id, const store::StoreFile& f, int64_t size_bytes);
  void Render(http::ResponseWriter& w, int status, const filestore::LandingData& d);
  void ErrorPage(http::ResponseWriter& w, int status, std::string_view title, std::string_view message);

  Services s_;
  logging::Logger log_;
  filestore::ViewDedupe views_{std::chrono::hours(1)};
  // Challenges already exchanged for a token, kept as long as a challenge lives.
  ExpiringMap<std::string, bool> solved_{std::chrono::minutes(5)};
  // Bytes sent per download session, kept as long as a landing token lives.
  filestore::DownloadSessions sessions_{std::chrono::hours(1)};
  IPRateLimiter downloads_{10, 30};
  IPRateLimiter unlocks_{0.2, 5};
  IPRateLimiter reports_{0.05, 3};
};

}  // namespace vostrel::api
