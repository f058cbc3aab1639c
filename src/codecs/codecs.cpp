#include "codecs/codecs.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vostrel::codecs {
namespace {

using Json = nlohmann::json;

// Numbers come back the way a float64 round trip writes them: 1.0 as 1.
void integral_floats(Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) j = static_cast<int64_t>(d);
  } else if (j.is_structured()) {
    for (auto& e : j) integral_floats(e);
  }
}

// Compact JSON with <, >, & and the two line separators escaped, as the
// platform's encoder writes them.
std::string encode(const Json& j) {
  std::string d = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string o;
  o.reserve(d.size());
  for (size_t i = 0; i < d.size(); ++i) {
    unsigned char c = d[i];
    if (c == '<') o += "\\u003c";
    else if (c == '>') o += "\\u003e";
    else if (c == '&') o += "\\u0026";
    else if (c == 0xE2 && i + 2 < d.size() && static_cast<unsigned char>(d[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(d[i + 2]) == 0xA8 || static_cast<unsigned char>(d[i + 2]) == 0xA9)) {
      o += static_cast<unsigned char>(d[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

// Go's %q for a name: printable text kept, the rest escaped.
std::string go_quote(const std::string& s) {
  std::string o = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"': o += "\\\""; continue;
      case '\\': o += "\\\\"; continue;
      case '\a': o += "\\a"; continue;
      case '\b': o += "\\b"; continue;
      case '\f': o += "\\f"; continue;
      case '\n': o += "\\n"; continue;
      case '\r': o += "\\r"; continue;
      case '\t': o += "\\t"; continue;
      case '\v': o += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      o += "\\x";
      o += hex[c >> 4];
      o += hex[c & 15];
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

struct Parsed {
  Json rungs;  // array of objects
  bool dropped = false;
};

Result<Parsed> normalize(std::string_view text, const std::vector<std::string>& allow_in) {
  Json in = Json::parse(text.begin(), text.end(), nullptr, false);
  if (in.is_discarded()) return Fail("codecs: rungs are not valid JSON");
  if (in.is_null()) in = Json::array();
  if (!in.is_array()) return Fail("codecs: rungs must be a JSON array");
  std::vector<std::string> allow = allow_in;
  if (allow.empty()) allow.push_back(std::string(kH264));
  auto allowed = [&](const std::string& c) { return std::find(allow.begin(), allow.end(), c) != allow.end(); };

  Parsed p;
  p.rungs = Json::array();
  for (const Json& rung : in) {
    if (!rung.is_object()) return Fail("codecs: every rung must be a JSON object");
    Json out = rung;
    integral_floats(out);
    Json kept = Json::array();
    auto it = rung.find("codecs");
    if (it == rung.end() || it->is_null()) {
      kept.push_back(std::string(kH264));
    } else if (it->is_array()) {
      for (const Json& e : *it) {
        if (e.is_string() && allowed(e.get<std::string>())) kept.push_back(e);
        else p.dropped = true;
      }
    }  // any other value: no codec, and nothing counted as dropped
    out["codecs"] = std::move(kept);
    p.rungs.push_back(std::move(out));
  }
  return p;
}

}  // namespace

bool IsCodec(std::string_view name) { return name == kH264 || name == kAV1; }

std::vector<std::string> All() { return {std::string(kH264), std::string(kAV1)}; }

Result<Rungs> NormalizeRungCodecs(std::string_view rungs_json, const std::vector<std::string>& allowed) {
  VOSTREL_ASSIGN(Parsed p, normalize(rungs_json, allowed));
  return Rungs{encode(p.rungs), p.dropped};
}

Result<Rungs> ValidateRungs(std::string_view rungs_json, const std::vector<std::string>& allowed) {
  VOSTREL_ASSIGN(Parsed p, normalize(rungs_json, allowed));
  for (size_t i = 0; i < p.rungs.size(); ++i) {
    const Json& r = p.rungs[i];
    if (!r.at("codecs").empty()) continue;
    std::string name = "rung " + std::to_string(i);
    if (auto n = r.find("name"); n != r.end() && n->is_string() && !n->get<std::string>().empty())
      name = n->get<std::string>();
    return Fail("codecs: " + go_quote(name) + " has no codec allowed for this tenant");
  }
  return Rungs{encode(p.rungs), p.dropped};
}

}  // namespace vostrel::codecs
