#pragma once
// Platform switches and settings the operator changes at run time: maintenance
// with its banner, public signup, the e-mail verification requirement, local
// workers and edges, writes to the API host's storage node, and the file
// store's abuse-protection numbers. Each is one platform_settings row; the
// readers elsewhere decode it themselves.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::settingcache {
class MaintenanceCache;
class SwitchCache;
}  // namespace vostrel::settingcache
namespace vostrel::playgate {
class Notifier;
}

namespace vostrel::api::platform {

class SwitchesGroup final : public RouteGroup {
 public:
  // The caches, when present, are dropped after a change so that this
  // process sees it at once; notices, when present, tells the edges of a
  // maintenance change. public_signup_default: VOSTREL_PUBLIC_SIGNUP.
  SwitchesGroup(store::Store* store, settingcache::MaintenanceCache* maintenance,
                settingcache::SwitchCache* parent_writes, playgate::Notifier* notices, bool public_signup_default,
                logging::Logger log)
      : store_(store),
        maintenance_(maintenance),
        parent_writes_(parent_writes),
        notices_(notices),
        public_signup_default_(public_signup_default),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void GetMaintenance(http::ResponseWriter& w, http::Request& r);
  void SetMaintenance(http::ResponseWriter& w, http::Request& r);
  void GetPublicSignup(http::ResponseWriter& w, http::Request& r);
  void GetStoreSettings(http::ResponseWriter& w, http::Request& r);
  void SetStoreSettings(http::ResponseWriter& w, http::Request& r);
  // The plain switches: {"enabled": bool} under key, defaulting to on.
  void GetSwitch(http::ResponseWriter& w, http::Request& r, const char* key);
  void SetSwitch(http::ResponseWriter& w, http::Request& r, const char* key, const char* action);

  store::Store* store_;
  settingcache::MaintenanceCache* maintenance_;
  settingcache::SwitchCache* parent_writes_;
  playgate::Notifier* notices_;
  bool public_signup_default_;
  logging::Logger log_;
};

}  // namespace vostrel::api::platform
