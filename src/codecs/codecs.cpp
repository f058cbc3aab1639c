/*
 * Checks a JSON array of rungs against a list of allowed codecs and writes it back in one fixed
 * text form. Both public rung functions go through Normalize, which filters each rung's "codecs"
 * array and notes whether anything was removed, and then through Encode. They differ in what they
 * do with a rung left without a codec: NormalizeRungCodecs returns it with an empty array, while
 * ValidateRungs turns it into an error. No state is kept between calls.
 */
#include "codecs/codecs.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "wire/json.h"

namespace vostrel::codecs {
namespace {

using Json = nlohmann::json;

// Written as the platform's encoder writes a decoded document: every number a
// float64, keys sorted, HTML-safe strings.
void EncodeTo(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    // Integers pass through double too, so those beyond 2^53 can change: 9007199254740993 is
    // written as 9007199254740992.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += wire::Marshal(j.get<double>());
      break;
    case Json::value_t::string:
      out += wire::Marshal(std::string(j.get_ref<const std::string&>()));
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : j) {
        if (!first) out += ',';
        first = false;
        EncodeTo(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {  // std::map: byte order of keys
        if (!first) out += ',';
        first = false;
        out += wire::Marshal(std::string(it.key()));
        out += ':';
        EncodeTo(out, it.value());
      }
      out += '}';
      break;
    }
    // Parsed text yields none of the remaining kinds; null keeps the output valid JSON if one is
    // ever passed in.
    default:
      out += "null";
      break;
  }
}

std::string Encode(const Json& j) {
  std::string out;
  EncodeTo(out, j);
  return out;
}

// Go's %q for a name: printable text kept, the rest escaped.
std::string GoQuote(const std::string& s) {
  std::string o = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"':
        o += "\\\"";
        continue;
      case '\\':
        o += "\\\\";
        continue;
      case '\a':
        o += "\\a";
        continue;
      case '\b':
        o += "\\b";
        continue;
      case '\f':
        o += "\\f";
        continue;
      case '\n':
        o += "\\n";
        continue;
      case '\r':
        o += "\\r";
        continue;
      case '\t':
        o += "\\t";
        continue;
      case '\v':
        o += "\\v";
        continue;
      default:
        break;
    }
    // Control bytes without a short form become two hex digits, so 0x1b gives \x1b. Bytes from
    // 0x80 up are copied as they are, which keeps UTF-8 sequences whole.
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

// The rungs keep their input order, so an index here is also the index in the caller's array. One
// removed entry in any rung sets dropped for the whole result.
struct Parsed {
  Json rungs;  // array of objects
  bool dropped = false;
};

Result<Parsed> Normalize(std::string_view text, const std::vector<std::string>& allow_in) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into an ordinary error.
  Json in = Json::parse(text.begin(), text.end(), nullptr, false);
  if (in.is_discarded()) return Fail("codecs: rungs are not valid JSON");
  if (in.is_null()) in = Json::array();
  if (!in.is_array()) return Fail("codecs: rungs must be a JSON array");
  std::vector<std::string> allow = allow_in;
  // An empty allow list means H.264 only, not that every codec is allowed.
  if (allow.empty()) allow.push_back(std::string(kH264));
  auto allowed = [&](const std::string& c) { return std::find(allow.begin(), allow.end(), c) != allow.end(); };

  Parsed p;
  p.rungs = Json::array();
  for (const Json& rung : in) {
    if (!rung.is_object()) return Fail("codecs: every rung must be a JSON object");
    // Works on a copy, so fields other than "codecs" pass through with their values.
    Json out = rung;
    Json kept = Json::array();
    auto it = rung.find("codecs");
    // A missing or null "codecs" gets H.264 without consulting the allow list, and does not count
    // as dropped. An empty array is different: it stays empty.
    if (it == rung.end() || it->is_null()) {
      kept.push_back(std::string(kH264));
    } else if (it->is_array()) {
      for (const Json& e : *it) {
        // Names must match exactly. With only H.264 allowed, a rung listing just AV1 ends with an
        // empty array and dropped set. Order and duplicates of the kept names are preserved.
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

// Knows the same names that All lists; a new codec has to be added to both.
bool IsCodec(std::string_view name) { return name == kH264 || name == kAV1; }

std::vector<std::string> All() { return {std::string(kH264), std::string(kAV1)}; }

Result<Rungs> NormalizeRungCodecs(std::string_view rungs_json, const std::vector<std::string>& allowed) {
  VOSTREL_ASSIGN(Parsed p, Normalize(rungs_json, allowed));
  return Rungs{Encode(p.rungs), p.dropped};
}

Result<Rungs> ValidateRungs(std::string_view rungs_json, const std::vector<std::string>& allowed) {
  VOSTREL_ASSIGN(Parsed p, Normalize(rungs_json, allowed));
  // Stops at the first rung without a codec, so the error names one rung even if several fail.
  for (size_t i = 0; i < p.rungs.size(); ++i) {
    const Json& r = p.rungs[i];
    // The lookup cannot miss, because Normalize writes "codecs" into every rung.
    if (!r.at("codecs").empty()) continue;
    // Fallback for a rung whose name is missing, empty or not a string; it counts from zero, so
    // the first is "rung 0".
    std::string name = "rung " + std::to_string(i);
    if (auto n = r.find("name"); n != r.end() && n->is_string() && !n->get<std::string>().empty())
      name = n->get<std::string>();
    return Fail("codecs: " + GoQuote(name) + " has no codec allowed for this tenant");
  }
  return Rungs{Encode(p.rungs), p.dropped};
}

}  // namespace vostrel::codecs
