/*
 * Turns a stored switch setting into a cached yes or no, answering yes when the value is empty,
 * cannot be decoded or cannot be read.
 */
#include "parentwrites/parentwrites.h"

#include "db/pool.h"
#include "wire/json.h"

namespace vostrel::parentwrites {
bool DecodeSetting(const std::string& value) { return value.empty() || wire::DecodeSwitch(value).value_or(true); }

Result<bool> FromSetting(const Result<std::string>& read) {
  if (read) return DecodeSetting(*read);
  if (read.error().is(db::kNoRows)) return true;
  return Fail(read.error());
}

bool Cache::Allowed(const Context& ctx) {
  return cache_.Get({}, [&] { return fetch_(ctx); }).value_or(true);
}
}  // namespace vostrel::parentwrites
