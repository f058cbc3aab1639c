#pragma once
// Request bodies: one JSON value, decoded into a VOSTREL_FIELDS record or a
// wire::Json. Two readings exist because callers rely on both:
//   DecodeBody          the whole body must fit the cap (a longer one fails);
//   DecodeLeadingValue  the first JSON value must end within the limit and
//                       whatever follows it is never read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "wire/json.h"

namespace vostrel::api::kit {

inline constexpr int64_t kBodyCap = 64 * 1024;

// The whole body, failing when it is longer than cap bytes.
inline Result<std::string> ReadBody(http::Request& r, int64_t cap = kBodyCap) {
  r.SetBodyLimit(cap);
  return r.ReadAll();
}

template <class T>
bool DecodeBody(http::Request& r, T& out, int64_t cap = kBodyCap) {
  auto body = ReadBody(r, cap);
  if (!body) return false;
  return wire::DecodeBody(*body, out).has_value();
}

// Up to limit bytes of the body.
bool ReadBodyPrefix(http::Request& r, size_t limit, std::string& out);
// The first JSON value of the body, ending within limit bytes.
Result<wire::Json> ParseLeadingValue(http::Request& r, size_t limit);
template <class T>
bool DecodeLeadingValue(http::Request& r, size_t limit, T& out) {
  auto j = ParseLeadingValue(r, limit);
  if (!j) return false;
  if constexpr (std::is_same_v<T, wire::Json>) {
    out = std::move(*j);
    return true;
  } else {
    return wire::Decode(*j, out).has_value();
  }
}

// Loose reading of a parsed body, for routes that take what decodes:
// a member of an object (exact key first, then ASCII case-insensitive),
// nullptr for absent members and bodies that are not objects;
const wire::Json* Member(const wire::Json& body, std::string_view key);
// a text member: nullopt when absent or null, an error when of another type.
Result<std::optional<std::string>> TextMember(const wire::Json& body, std::string_view key);

}  // namespace vostrel::api::kit
