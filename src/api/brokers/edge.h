#pragma once
// The edge broker: a broker-mode edge has no database, so it asks here with
// its node token for an asset's key, a read grant on the node that holds the
// asset, the tenant's embed settings and the playlist extras, and posts the
// egress it served. It also asks whether an asset may play now (the rule of
// playgate; resolves of an asset that may not are refused too) and, every
// second, for the notice epoch and the maintenance switch.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::playtoken {
class Verifier;
}
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::usage {
class Recorder;
}
namespace vostrel::playgate {
class Notifier;
}

namespace vostrel::api {

class EdgeBrokerGroup final : public RouteGroup {
 public:
  // verifier absent: nothing resolves (503); capabilities absent: answers
  // are IP-bound without downloads; usage absent: egress is not recorded;
  // notices absent: the epoch stays 0.
  EdgeBrokerGroup(store::Store* store, const playtoken::Verifier* verifier, settingcache::TenantCache* capabilities,
                  usage::Recorder* usage, playgate::Notifier* notices, logging::Logger log)
      : store_(store),
        verifier_(verifier),
        capabilities_(capabilities),
        usage_(usage),
        notices_(notices),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Resolve(http::ResponseWriter& w, http::Request& r);
  void PublicResolve(http::ResponseWriter& w, http::Request& r);
  void Egress(http::ResponseWriter& w, http::Request& r);
  void Playable(http::ResponseWriter& w, http::Request& r);
  void State(http::ResponseWriter& w, http::Request& r);
  // Writes the refusal and answers true when the asset may not play now.
  bool refused(http::ResponseWriter& w, const Context& ctx, const Uuid& tenant, const Uuid& asset);

  store::Store* store_;
  const playtoken::Verifier* verifier_;
  settingcache::TenantCache* capabilities_;
  usage::Recorder* usage_;
  playgate::Notifier* notices_;
  logging::Logger log_;
};

}  // namespace vostrel::api
