/*
 * Reads and rewrites the JSON text of feature switches. Has and HasEach are strict: one value that
 * is neither boolean nor null turns every key off. ApplyPlanKind is lenient and writes booleans
 * only, so its output always passes that check.
 */
#include "capabilities/capabilities.h"

#include <map>
#include <nlohmann/json.hpp>

#include "wire/json.h"

namespace vostrel::capabilities {
namespace {

using Json = nlohmann::json;

bool Parse(std::string_view text, Json& out) {
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  out = Json::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

}  // namespace

bool Has(std::string_view caps, std::string_view key) {
  if (caps.empty()) return false;
  Json j;
  if (!Parse(caps, j) || !j.is_object()) return false;
  // The loop cannot stop at a match, because a later value may void the whole object:
  // {"live":true,"x":1} gives false for "live".
  bool found = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_boolean() && !it.value().is_null()) return false;
    if (it.key() == key) found = it.value().is_boolean() && it.value().get<bool>();
  }
  return found;
}

std::vector<bool> HasEach(std::string_view caps, std::span<const std::string_view> keys) {
  std::vector<bool> out(keys.size(), false);
  if (caps.empty()) return out;
  Json j;
  if (!Parse(caps, j) || !j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!it.value().is_boolean() && !it.value().is_null()) return out;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = j.find(keys[i]);
    out[i] = it != j.end() && it->is_boolean() && it->get<bool>();
  }
  return out;
}

std::string DefaultTenantCaps() { return R"({"store":true,"stream":false})"; }

std::string ApplyPlanKind(std::string_view caps, std::string_view plan_kind) {
  std::map<std::string, bool> m;  // byte order of keys
  Json j;
  // Other keys are carried over first, so the plan's flags win: {"live":1,"store":false} with
  // "combo" becomes {"live":false,"store":true,"stream":true}.
  if (!caps.empty() && Parse(caps, j) && j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = it.value().is_boolean() && it.value().get<bool>();
  if (plan_kind == "stream") {
    m["store"] = false;
    m["stream"] = true;
  } else if (plan_kind == "combo") {
    m["store"] = true;
    m["stream"] = true;
  } else {
    m["store"] = true;
    m["stream"] = false;
  }
  std::string out = "{";
  for (auto& [k, v] : m) {
    if (out.size() > 1) out += ',';
    out += wire::Marshal(std::string(k));
    out += v ? ":true" : ":false";
  }
  return out + "}";
}

// Unreadable text makes Has false, so playback then stays bound.
bool PlaybackIPBound(std::string_view caps) { return !Has(caps, kIPUnboundPlayback); }

}  // namespace vostrel::capabilities
