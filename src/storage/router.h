#pragma once
// Per-key routing: a Backend that asks a resolver which backend holds each
// key, and the key readers that find a key's tenant and asset or stream.
#include <functional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "storage/backend.h"

namespace vostrel::storage {

// The backend for a key; a null backend (or an error) means the fallback.
using Resolver = std::function<Result<BackendPtr>(const Context& ctx, std::string_view key)>;

// Every operation goes to resolve's answer for its key (List: its prefix),
// else to fallback; results and errors come back unchanged.
BackendPtr NewRouterBackend(BackendPtr fallback, Resolver resolve);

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
