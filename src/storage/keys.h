#pragma once
// Object keys: every object of a tenant lives under t/<tenant>/, an asset's
// files under t/<tenant>/assets/<asset>/ and a live stream's under
// t/<tenant>/live/<stream>/. Build and read keys here, never by hand.
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace vostrel::storage {

// t/<tenant>/
std::string TenantPrefix(const Uuid& tenant);
// t/<tenant>/assets/<asset>/
std::string AssetPrefix(const Uuid& tenant, const Uuid& asset);
// t/<tenant>/assets/<asset>/<rest>
std::string AssetKey(const Uuid& tenant, const Uuid& asset, std::string_view rest);
// t/<tenant>/live/<stream>/
std::string LivePrefix(const Uuid& tenant, const Uuid& stream);
// t/<tenant>/live/<stream>/<rest>
std::string LiveKey(const Uuid& tenant, const Uuid& stream, std::string_view rest);

// The same keys from id texts a caller has already checked (the edge takes
// them from signed playback tokens and request paths as they are).
std::string AssetKey(std::string_view tenant, std::string_view asset, std::string_view rest);
std::string LiveKey(std::string_view tenant, std::string_view stream, std::string_view rest);

struct KeyAsset {
  Uuid id;           // the nil UUID when not found
  std::string kind;  // "assets" or "live"; empty when not found
  bool found = false;
};
// t/<tenant>/assets|live/<uuid>/...: the id and kind of the fourth and third segments.
KeyAsset AssetIDFromKey(std::string_view key);
// t/<uuid>...: the tenant of the second segment.
std::optional<Uuid> TenantIDFromKey(std::string_view key);

}  // namespace vostrel::storage
