/*
 * Builds object keys by joining segments with slashes, and reads ids back by splitting at the same
 * slashes and checking fixed positions. Both directions depend on one layout, so a change to Join
 * must be matched in the two parsing functions.
 */
#include "storage/keys.h"

#include <vector>

namespace vostrel::storage {
namespace {

// Split on "/" keeping empty segments, so "t//x" has an empty second segment.
std::vector<std::string_view> Segments(std::string_view key) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = key.find('/', start);
    if (p == std::string_view::npos) {
      out.push_back(key.substr(start));
      return out;
    }
    out.push_back(key.substr(start, p - start));
    start = p + 1;
  }
}

// The parts go in unchecked; a slash inside an id would shift the positions the parsers count. An
// empty rest leaves the trailing slash, which is how the prefix functions get their result.
std::string Join(std::string_view tenant, std::string_view kind, std::string_view id, std::string_view rest) {
  std::string k;
  k.reserve(2 + tenant.size() + 1 + kind.size() + 1 + id.size() + 1 + rest.size());
  k.append("t/").append(tenant).append("/").append(kind).append("/").append(id).append("/");
  k.append(rest);
  return k;
}
std::string Join(const Uuid& tenant, std::string_view kind, const Uuid& id, std::string_view rest) {
  return Join(tenant.String(), kind, id.String(), rest);
}

}  // namespace

std::string TenantPrefix(const Uuid& tenant) { return "t/" + tenant.String() + "/"; }
std::string AssetPrefix(const Uuid& tenant, const Uuid& asset) { return Join(tenant, "assets", asset, {}); }
std::string AssetKey(const Uuid& tenant, const Uuid& asset, std::string_view rest) {
  return Join(tenant, "assets", asset, rest);
}
std::string LivePrefix(const Uuid& tenant, const Uuid& stream) { return Join(tenant, "live", stream, {}); }
std::string LiveKey(const Uuid& tenant, const Uuid& stream, std::string_view rest) {
  return Join(tenant, "live", stream, rest);
}
std::string AssetKey(std::string_view tenant, std::string_view asset, std::string_view rest) {
  return Join(tenant, "assets", asset, rest);
}
std::string LiveKey(std::string_view tenant, std::string_view stream, std::string_view rest) {
  return Join(tenant, "live", stream, rest);
}

KeyAsset AssetIDFromKey(std::string_view key) {
  auto s = Segments(key);
  // In "t/T/assets/A/x" the kind is segment 2 and the id segment 3. The tenant text isn't examined
  // here, and a key that ends right after the id is accepted.
  if (s.size() < 4 || s[0] != "t" || (s[2] != "assets" && s[2] != "live")) return {};
  auto id = Uuid::Parse(s[3]);
  if (!id) return {};
  return {*id, std::string(s[2]), true};
}

std::optional<Uuid> TenantIDFromKey(std::string_view key) {
  auto s = Segments(key);
  // Two segments suffice, so this also works for keys of other kinds.
  if (s.size() < 2 || s[0] != "t") return std::nullopt;
  return Uuid::Parse(s[1]);
}

}  // namespace vostrel::storage
