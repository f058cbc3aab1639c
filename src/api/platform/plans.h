#pragma once
// The operator's plan catalogue: list, create or update, delete, the
// file-store limits of a plan, and moving many tenants onto one plan.
#include <string>

#include "api/answers/public.h"
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
struct PlanCatalog;
}  // namespace vostrel::store

namespace vostrel::api {

using answers::PublicPlanView;
PublicPlanView PublicPlanJSON(const store::PlanCatalog& p);

class PlatformPlansGroup final : public RouteGroup {
 public:
  PlatformPlansGroup(store::Store* store, logging::Logger log) : store_(store), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Upsert(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void StoreLimits(http::ResponseWriter& w, http::Request& r);
  void BulkSetPlan(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  logging::Logger log_;
};

}  // namespace vostrel::api
