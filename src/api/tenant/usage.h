#pragma once
// The tenant's metered usage over a window: totals and a daily series per metric.
#include "api/group.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api {

class UsageGroup final : public RouteGroup {
 public:
  explicit UsageGroup(store::Store* store) : store_(store) {}
  void Mount(Routes& routes) override;

 private:
  void Usage(http::ResponseWriter& w, http::Request& r);
  store::Store* store_;
};

}  // namespace vostrel::api
