/*
 * Carries encoding profiles and the lists of profiles and codecs a tenant may use. A profile may
 * or may not belong to a tenant, and the two cases have separate update records: one names the
 * tenant, the other has no tenant at all. Allow-lists can be changed one entry at a time or
 * replaced as a whole.
 */
#pragma once
// Records of encoding profiles and the tenant allow-lists.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/codec.h"

namespace vostrel::store {

struct EncodingProfile {
  Uuid id;
  // Empty means that the profile belongs to no tenant, so do not read it without checking.
  std::optional<Uuid> tenant_id;
  std::string name;
  std::string kind;
  // Held as raw JSON, so this record does not check the structure inside; code that uses it has to
  // parse it.
  store::RawJSON renditions;
  bool is_default = false;
  Time created_at{};
  Time updated_at{};
  bool per_title = false;
  VOSTREL_FIELDS(id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title)
};

struct GetEncodingProfileParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct CreateEncodingProfileParams {
  std::optional<Uuid> tenant_id;
  std::string name;
  std::string kind;
  store::RawJSON renditions;
  bool is_default = false;
  bool per_title = false;
  VOSTREL_FIELDS(tenant_id, name, kind, renditions, is_default, per_title)
};
// Has no is_default or per_title, so a tenant's update cannot carry a change to those flags;
// UpdateSystemProfileParams has both.
struct UpdateEncodingProfileParams {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  std::string kind;
  store::RawJSON renditions;
  VOSTREL_FIELDS(id, tenant_id, name, kind, renditions)
};
struct DeleteEncodingProfileParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct UpdateSystemProfileParams {
  Uuid id;
  std::string name;
  std::string kind;
  store::RawJSON renditions;
  bool is_default = false;
  bool per_title = false;
  VOSTREL_FIELDS(id, name, kind, renditions, is_default, per_title)
};
struct AddTenantAllowedProfileParams {
  Uuid tenant_id;
  Uuid profile_id;
  VOSTREL_FIELDS(tenant_id, profile_id)
};
// The whole allow-list at once; an empty list clears it.
struct ReplaceTenantAllowedProfilesParams {
  Uuid tenant_id;
  std::vector<Uuid> profile_ids;
  VOSTREL_FIELDS(tenant_id, profile_ids)
};
struct SetTenantAllowedCodecParams {
  Uuid tenant_id;
  std::string codec;
  VOSTREL_FIELDS(tenant_id, codec)
};
// Carries the full set, so a caller adding one codec this way must include the existing ones as
// well.
struct ReplaceTenantAllowedCodecsParams {
  Uuid tenant_id;
  std::vector<std::string> codecs;
  VOSTREL_FIELDS(tenant_id, codecs)
};

}  // namespace vostrel::store
