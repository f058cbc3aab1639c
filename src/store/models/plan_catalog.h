/*
 * Carries the plan catalogue and the plan held by each tenant. A tenant's record has its own copy
 * of the transcode, egress and storage figures beside the plan name, so those can differ from the
 * catalogue entry of that name. Catalogue writes are split: the upsert covers naming, quotas,
 * price and visibility, a second record covers the store limits, and a third only the archived
 * flag. The two records with a public_ member write Introspect and FieldNames by hand, because
 * there the member and its key differ.
 */
#pragma once
// Records of tenant plans and the plan catalogue.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct TenantPlan {
  Uuid tenant_id{};
  std::string plan{};
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  Time updated_at{};
  VOSTREL_FIELDS(tenant_id, plan, transcode_seconds, egress_bytes, storage_bytes, updated_at)
};

// The three quota figures are sent along with the plan name and start at 0. A caller that sets
// only the name sends zeros; nothing here looks them up in the catalogue.
struct UpsertTenantPlanParams {
  Uuid tenant_id{};
  std::string plan{};
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  VOSTREL_FIELDS(tenant_id, plan, transcode_seconds, egress_bytes, storage_bytes)
};

struct ListAllTenantPlansRow {
  Uuid tenant_id{};
  std::string plan{};
  VOSTREL_FIELDS(tenant_id, plan)
};

// The column `public` is a C++ keyword: the member is public_, its key "public".
struct PlanCatalog {
  std::string name{};
  std::string label{};
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  int64_t price_cents = 0;
  int32_t sort_order = 0;
  bool archived = false;
  // The timestamps are optional here, though TenantPlan holds a plain updated_at, so readers must
  // allow for their absence.
  std::optional<Time> created_at{};
  std::optional<Time> updated_at{};
  std::string over_cap_mode{};
  int64_t throttle_bytes_per_sec = 0;
  int32_t store_expiry_days = 0;
  bool hotlink_allowed = false;
  int64_t max_file_size = 0;
  bool grab_allowed = false;
  bool public_ = false;  // NOLINT(readability-identifier-naming): public is a keyword
  std::string kind{};

  // Ties the members by reference, so writing to the tuple fills the record. The order must match
  // FieldNames exactly: public_ is at index 16 here and "public" is at index 16 there.
  auto Introspect() {
    return std::tie(name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived,
                    created_at, updated_at, over_cap_mode, throttle_bytes_per_sec, store_expiry_days, hotlink_allowed,
                    max_file_size, grab_allowed, public_, kind);
  }
  // Same list for a const record, giving read-only references. Both overloads must be changed
  // together, or reading and writing would see different fields.
  auto Introspect() const {
    return std::tie(name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived,
                    created_at, updated_at, over_cap_mode, throttle_bytes_per_sec, store_expiry_days, hotlink_allowed,
                    max_file_size, grab_allowed, public_, kind);
  }
  // The size 18 is written out and must follow the number of tied members. One name too many fails
  // to compile, but one too few leaves an empty name at the end without an error.
  static constexpr auto FieldNames() {
    return std::array<std::string_view, 18>{"name",
                                            "label",
                                            "transcode_seconds",
                                            "egress_bytes",
                                            "storage_bytes",
                                            "price_cents",
                                            "sort_order",
                                            "archived",
                                            "created_at",
                                            "updated_at",
                                            "over_cap_mode",
                                            "throttle_bytes_per_sec",
                                            "store_expiry_days",
                                            "hotlink_allowed",
                                            "max_file_size",
                                            "grab_allowed",
                                            "public",
                                            "kind"};
  }
};

// Leaves out the store limits such as over_cap_mode and max_file_size, which travel in
// UpdateStorePlanLimitsParams, so a caller setting up a full plan needs both records.
struct UpsertPlanCatalogParams {
  std::string name{};
  std::string label{};
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  int64_t price_cents = 0;
  int32_t sort_order = 0;
  bool archived = false;
  bool public_ = false;  // NOLINT(readability-identifier-naming): public is a keyword
  std::string kind;      // empty is stored as "store"

  // Here public_ and kind follow archived directly, at indexes 8 and 9, unlike in PlanCatalog, so
  // positions from one record must not be used with the other.
  auto Introspect() {
    return std::tie(name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived,
                    public_, kind);
  }
  auto Introspect() const {
    return std::tie(name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived,
                    public_, kind);
  }
  // Ten names for the ten tied members, in the same order; the rows are laid out in columns but
  // read left to right.
  static constexpr auto FieldNames() {
    return std::array<std::string_view, 10>{"name",          "label",       "transcode_seconds", "egress_bytes",
                                            "storage_bytes", "price_cents", "sort_order",        "archived",
                                            "public",        "kind"};
  }
};

// Finds the plan by name and carries all six limits at once, so a limit left unset goes out as its
// default, for example hotlink_allowed as false.
struct UpdateStorePlanLimitsParams {
  std::string name{};
  std::string over_cap_mode{};
  int64_t throttle_bytes_per_sec = 0;
  int32_t store_expiry_days = 0;
  bool hotlink_allowed = false;
  int64_t max_file_size = 0;
  bool grab_allowed = false;
  VOSTREL_FIELDS(name, over_cap_mode, throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size,
                 grab_allowed)
};

struct SetPlanArchivedParams {
  std::string name{};
  bool archived = false;
  VOSTREL_FIELDS(name, archived)
};

}  // namespace vostrel::store
