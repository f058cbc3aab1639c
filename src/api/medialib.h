#pragma once
// Helpers shared by the media library's handler groups (assets, folders,
// library, subtitles, pulls). Internal to the api library.
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "api/server.h"
#include "wire/json.h"

namespace vostrel::store {
struct GetAssetRow;
struct GetAssetAnyRow;
struct AssetFolder;
}  // namespace vostrel::store

namespace vostrel::api::medialib {

inline constexpr size_t k16KiB = 16384, k64KiB = 65536, k256KiB = 262144;

// Up to limit bytes of the body (what the JSON value must end within).
bool readBodyPrefix(Request& r, size_t limit, std::string& out);
// The first JSON value of the body, ending within limit bytes.
Result<wire::Json> parseBody(Request& r, size_t limit);
template <class T>
bool decodeBody(Request& r, size_t limit, T& out) {
  auto j = parseBody(r, limit);
  if (!j) return false;
  return wire::Decode(*j, out).has_value();
}

void writeJSON(ResponseWriter& w, int status, const wire::Json& v);

// The outcome of a query without its value.
template <class T>
Status outcome(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The path value "id" as a UUID; otherwise answers 400 "invalid id".
std::optional<Uuid> pathID(ResponseWriter& w, Request& r, const char* name = "id");
// The tenant of the request; otherwise answers 401 "no tenant".
std::optional<Uuid> requestTenant(ResponseWriter& w, Request& r);

// Trimmed UUID text, or nothing (blank or malformed).
std::optional<Uuid> pgUUIDFromString(std::string_view s);
// Lower case; runs of characters outside a-z, 0-9 and "-" become one "-";
// leading and trailing "-" dropped.
std::string slugifyAsset(std::string_view s);
// slugifyAsset(name) or "video", "-", six hex digits.
std::string generatedAssetSlug(std::string_view name);
std::string trimSpace(std::string_view s);

wire::Json assetJSON(const store::GetAssetRow& a);
wire::Json storeAssetJSON(const store::GetAssetAnyRow& a);
wire::Json folderJSON(const store::AssetFolder& f);

}  // namespace vostrel::api::medialib
