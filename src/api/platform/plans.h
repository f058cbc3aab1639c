#pragma once
// The operator's plan catalogue: list, create or update, delete, the
// file-store limits of a plan, and moving many tenants onto one plan.
#include <string>

#include "api/group.h"
#include "base/fields.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
struct PlanCatalog;
}  // namespace vostrel::store

namespace vostrel::api {

// The public view of a catalogue plan (no archived or public flags).
struct PublicPlanView {
  std::string name{};
  std::string label{};
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  int64_t price_cents = 0;
  int32_t sort_order = 0;
  std::string over_cap_mode{};
  int64_t throttle_bytes_per_sec = 0;
  int32_t store_expiry_days = 0;
  bool hotlink_allowed = false;
  int64_t max_file_size = 0;
  bool grab_allowed = false;
  std::string kind{};
  VOSTREL_FIELDS(name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, over_cap_mode,
                 throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size, grab_allowed, kind)
};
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
