#pragma once
// Storage migrations: the operator routes that choose and queue them, and the
// migration broker through which remote workers copy them. The copies the
// API makes itself are the MigrationRunner's.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

class MigrationRunner;

class MigrationsGroup final : public RouteGroup {
 public:
  // audit: absent, no tenant audit rows for the broker's steps.
  MigrationsGroup(store::Store* store, MigrationRunner* runner, const audit::Logger* audit, logging::Logger log)
      : store_(store), runner_(runner), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Preview(http::ResponseWriter& w, http::Request& r);
  void Start(http::ResponseWriter& w, http::Request& r);
  void List(http::ResponseWriter& w, http::Request& r);
  void Cancel(http::ResponseWriter& w, http::Request& r);
  void Claim(http::ResponseWriter& w, http::Request& r);
  void Progress(http::ResponseWriter& w, http::Request& r);
  void Complete(http::ResponseWriter& w, http::Request& r);
  void ReportFailure(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  MigrationRunner* runner_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
