#pragma once
// Stream keys: "live_" + 40 hex digits; stored as SHA-256 hex plus a 13-character prefix.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::streamkey {
struct Key {
  std::string key, hash, prefix;
};
Result<Key> New();
std::string Hash(std::string_view key);
std::string PrefixOf(std::string_view key);
std::string Display(std::string_view prefix);
// Constant-time check of a presented key against a stored hash.
bool Matches(std::string_view presented, std::string_view stored_hash);
}  // namespace vostrel::streamkey
