#pragma once
// 16-byte UUID with the 36-character lower-case text form.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid New();  // random (version 4)
  // Accepts the hyphenated form in either case, optionally in braces or with a
  // "urn:uuid:" prefix, and the 32-digit form without hyphens.
  static std::optional<Uuid> Parse(std::string_view s);
  std::string String() const;
  bool IsZero() const;
  auto operator<=>(const Uuid&) const = default;
};

}  // namespace vostrel

template <>
struct std::hash<vostrel::Uuid> {
  size_t operator()(const vostrel::Uuid& u) const noexcept {
    uint64_t a, b;
    __builtin_memcpy(&a, u.bytes.data(), 8);
    __builtin_memcpy(&b, u.bytes.data() + 8, 8);
    return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
