/*
 * Request and response helpers that handlers call directly, none of which keeps state between
 * calls. A body is read into memory up to the caller's limit and then parsed for its leading JSON
 * value, whose members are looked up without throwing on a wrong shape. Both slug functions hand
 * over to the media library, so the two sets of handlers cannot drift apart.
 */
#include "api/media_helpers.h"

#include <cctype>

#include "api/medialib.h"
#include "tenant/tenant.h"

namespace vostrel::api::media {

Result<wire::Json> readJSONBody(http::Request& r, size_t limit) {
  std::string body;
  char buf[16384];
  while (body.size() < limit) {
    // The loop condition keeps the subtraction above zero. With a limit of 20000, the first read
    // asks for 16384 bytes and, if it is filled, the next for at most 3616.
    size_t want = std::min(sizeof buf, limit - body.size());
    auto n = r.Read(buf, want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  // A value cut off by the limit reaches the parser incomplete; there is no separate error for a
  // body that is too long.
  return wire::ParseStream(body);
}

void writeJSON(http::ResponseWriter& w, int status, const wire::Json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string out = v.Dump();
  out.push_back('\n');
  (void)w.Write(out);
}

std::optional<Uuid> tenantOf(const http::Request& r) {
  auto [id, ok] = tenant::FromContext(r.Context());
  if (!ok) return std::nullopt;
  return id;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}
std::string upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

// One slug rule for the whole API: the media library's.
std::string slugifyAsset(std::string_view s) { return medialib::slugifyAsset(s); }

std::string generatedSlug(std::string_view name) { return medialib::generatedAssetSlug(name); }

const wire::Json* member(const wire::Json& obj, std::string_view key) {
  // A body that is an array or a plain value acts like an object without the member.
  if (!obj.is_object()) return nullptr;
  return obj.find(key);
}

Result<std::optional<std::string>> textMember(const wire::Json& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Fail("json: cannot unmarshal into string field " + std::string(key));
  return std::optional<std::string>(v->as_string());
}

}  // namespace vostrel::api::media
