#pragma once
// Copyright takedowns and the inbox of abuse reports. A takedown switches the
// asset off and keeps a record, in one transaction; its revert switches the
// asset on again, also in one. At most one takedown per asset is active (the
// schema holds it, so two operators acting at once cannot both succeed).
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::email {
class Sender;
}
namespace vostrel::playgate {
class Notifier;
}

namespace vostrel::api::platform {

class DmcaGroup final : public RouteGroup {
 public:
  // mail: absent, the tenant's owner is not mailed. notices: told of each
  // takedown and revert, so edges stop (or resume) playback at once; absent,
  // they notice within the few seconds they keep a decision.
  DmcaGroup(store::Store* store, email::Sender* mail, playgate::Notifier* notices, logging::Logger log)
      : store_(store), mail_(mail), notices_(notices), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Revert(http::ResponseWriter& w, http::Request& r);
  void ListReports(http::ResponseWriter& w, http::Request& r);
  void DismissReport(http::ResponseWriter& w, http::Request& r);
  // Mails the tenant's oldest owner; a missing owner or a failed send is only logged.
  void NotifyOwner(const Context& ctx, const Uuid& tenant, const std::string& asset_name, const std::string& reason,
                   bool removed);

  store::Store* store_;
  email::Sender* mail_;
  playgate::Notifier* notices_;
  logging::Logger log_;
};

}  // namespace vostrel::api::platform
