#pragma once
// Platform notices: the operator's CRUD ("/v1/platform/notifications..."),
// the tenant user's list, inbox, dismiss and restore ("/v1/notifications...")
// and the list for signed-out visitors ("/v1/public/notifications").
#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

class NotificationsGroup final : public RouteGroup {
 public:
  // comms: absent, published notices leave no communications-log row.
  NotificationsGroup(store::Store* store, const comms::Recorder* comms, logging::Logger log)
      : store_(store), comms_(comms), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void ListAll(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void ListTenant(http::ResponseWriter& w, http::Request& r);
  void Inbox(http::ResponseWriter& w, http::Request& r);
  void Dismiss(http::ResponseWriter& w, http::Request& r);
  void Restore(http::ResponseWriter& w, http::Request& r);
  void ListPublic(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  const comms::Recorder* comms_;
  logging::Logger log_;
};

}  // namespace vostrel::api
