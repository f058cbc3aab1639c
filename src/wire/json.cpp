/*
 * Reads JSON text into a Json tree, writes trees back as text, and compacts raw text without
 * building a tree. Parser serves both kinds of reading: in compact mode it checks the same grammar
 * but copies tokens to an output string instead of filling values. A number that was read keeps
 * its literal text until someone asks for a double or an integer, so DumpLiteral can repeat it
 * exactly while Dump writes it as a double. The writers append to a string owned by the caller and
 * recurse through containers, which the parser's depth limit keeps shallow for parsed values.
 */
#include "wire/json.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "wire/base64.h"
#include "wire/text.h"
#include "wire/times.h"

namespace vostrel::wire {

// ---- Json ----

Json Json::Array() { return Array(std::vector<Json>{}); }
Json Json::Object() {
  Json j;
  j.type_ = Type::kObject;
  return j;
}
// A map differs from an object only at writing time: AppendJson sorts its keys, while the members
// themselves stay in insertion order.
Json Json::Map() {
  Json j = Object();
  j.sorted_ = true;
  return j;
}

Json Json::Array(std::vector<Json> items) {
  Json j;
  j.type_ = Type::kArray;
  j.a_ = std::move(items);
  return j;
}

Json Json::Object(std::initializer_list<std::pair<std::string, Json>> members) {
  Json j;
  j.type_ = Type::kObject;
  // Going through set means that a key given twice keeps its first place and takes its last value.
  for (const auto& [k, v] : members) j.set(k, v);
  return j;
}

Json Json::Map(std::initializer_list<std::pair<std::string, Json>> members) {
  Json j = Object(members);
  j.sorted_ = true;
  return j;
}

// The text is not checked here, and DumpLiteral writes it out verbatim, so it has to be a valid
// JSON number already.
Json Json::NumberLiteral(std::string literal) {
  Json j;
  j.type_ = Type::kNumber;
  j.s_ = std::move(literal);
  return j;
}

double Json::as_double() const {
  switch (type_) {
    case Type::kInt:
      return double(i_);
    case Type::kUint:
      return double(u_);
    case Type::kFloat:
      return f_;
    case Type::kNumber:
      // A literal beyond the range of a double, such as 1e999, becomes infinity, which AppendFloat
      // then writes as null.
      return std::strtod(s_.c_str(), nullptr);
    default:
      return 0;
  }
}

std::string Json::number_text() const {
  switch (type_) {
    case Type::kInt:
      return std::to_string(i_);
    case Type::kUint:
      return std::to_string(u_);
    case Type::kFloat: {
      std::string out;
      detail::AppendFloat(out, f_, 64);
      return out;
    }
    case Type::kNumber:
      return s_;
    default:
      return "";
  }
}

// Gives a value only for integers that fit int64_t. A kFloat never converts, and a literal must be
// spelled as an integer: "1.0" and "1e3" both give nothing.
std::optional<int64_t> Json::as_int() const {
  if (type_ == Type::kInt) return i_;
  if (type_ == Type::kUint) {
    if (u_ > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u_);
  }
  if (type_ == Type::kNumber) {
    int64_t v;
    if (detail::ParseIntLiteral(s_, v)) return v;
  }
  return std::nullopt;
}

// The pointer leads into this value's own storage, so adding members may invalidate it. Where add
// has stored a key twice, the first one is found.
const Json* Json::get(std::string_view key) const {
  for (const auto& m : o_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// An exact match wins even when another spelling comes earlier: with "ID" before "id", asking for
// "id" returns the second. Failing that, the first member equal apart from ASCII case is taken;
// other letters must match byte for byte.
const Json* Json::find(std::string_view key) const {
  if (auto* v = get(key)) return v;
  for (const auto& m : o_) {
    if (m.key.size() != key.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < key.size() && eq; ++i) {
      char a = m.key[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
      eq = a == b;
    }
    if (eq) return &m.value;
  }
  return nullptr;
}

// Replaces in place or appends after a linear search. Called on something that is not an object,
// it throws the old value away and starts an empty object, which is also how a default Json turns
// into one.
Json& Json::set(std::string key, Json value) {
  if (type_ != Type::kObject) {
    *this = Json();
    type_ = Type::kObject;
  }
  for (auto& m : o_)
    if (m.key == key) {
      m.value = std::move(value);
      return *this;
    }
  o_.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

// Skips the search that set makes, so the caller must know the key is new; otherwise both members
// are kept and written. ObjectOf relies on this after removing duplicates itself.
Json& Json::add(std::string key, Json value) {
  if (type_ != Type::kObject) {
    *this = Json();
    type_ = Type::kObject;
  }
  o_.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

// As with set, a value of another type is dropped and replaced by an empty array first.
Json& Json::push(Json value) {
  if (type_ != Type::kArray) {
    *this = Json();
    type_ = Type::kArray;
  }
  a_.push_back(std::move(value));
  return *this;
}

std::size_t Json::size() const {
  if (type_ == Type::kArray) return a_.size();
  if (type_ == Type::kObject) return o_.size();
  return 0;
}

std::string Json::Dump() const {
  std::string out;
  detail::AppendJson(out, *this);
  return out;
}

bool Json::operator==(const Json& o) const {
  // Numbers are equal across their storage types by text or by value, so the integer 1 equals the
  // literal "1.0".
  if (is_number() && o.is_number()) return number_text() == o.number_text() || as_double() == o.as_double();
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return b_ == o.b_;
    case Type::kString:
    case Type::kEncoded:
      return s_ == o.s_;
    case Type::kArray:
      return a_ == o.a_;
    case Type::kObject:
      // Members are compared in stored order, so two objects with the same pairs in a different
      // order are unequal. The sorted flag plays no part.
      return o_ == o.o_;
    default:
      return false;
  }
}

// ---- writing ----

namespace detail {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}

// Bytes that need no escaping are not copied one at a time: start marks the beginning of the
// pending run, and each escape first flushes that run and then moves start past itself. A new
// branch must do both, or text is lost or doubled.
void AppendString(std::string& out, std::string_view s, bool html) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && (!html || (b != '<' && b != '>' && b != '&'))) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      start = ++i;
      continue;
    }
    std::size_t n;
    char32_t r = DecodeRune(s, i, n);
    // A genuine U+FFFD takes three bytes, so a length of one marks a byte that is not valid UTF-8.
    // One escape is written for it and reading resumes at the next byte.
    if (r == 0xFFFD && n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSON allows these two separators in strings, but older JavaScript treats them as line ends.
    // They are escaped whatever html says; the low digit is 8 or 9.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out.push_back(kHex[r & 15]);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendFloat(std::string& out, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) {
    // The reference refuses these outright; null keeps the document valid.
    out += "null";
    return;
  }
  char buf[400];
  double a = std::fabs(v);
  bool exp = false;
  // Zero is kept out because it would pass the lower test and be written with an exponent. For 32
  // bits the limits are compared as floats, so that they round the same way as the value.
  if (a != 0) {
    if (bits == 64) exp = a < 1e-6 || a >= 1e21;
    else exp = float(a) < 1e-6f || float(a) >= 1e21f;
  }
  // Shortest round-trip digits come from the scientific form; the fixed form is
  // laid out from them (to_chars' fixed form prints exact digits instead).
  std::to_chars_result r;
  if (bits == 32) r = std::to_chars(buf, buf + sizeof buf, float(v), std::chars_format::scientific);
  else r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, std::size_t(r.ptr - buf));
  if (exp) {
    std::size_t n = sci.size();
    // to_chars writes at least two exponent digits, and this drops the padding zero: 1e-07 becomes
    // 1e-7, while 1.5e-10 stays. Positive exponents start at 21 here and have no such zero.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int ex = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // value = 0.d1d2d3... * 10^(ex+1)
  int point = ex + 1;
  if (neg) out.push_back('-');
  // point says how many digits stand before the decimal point. 0.001 has digits "1" and point -2,
  // giving "0." then "00" then "1"; 1e20 has point 21 and gets 20 zeros appended; 1234.5 has
  // digits "12345" and point 4, so it is split after the fourth.
  if (point <= 0) {
    out += "0.";
    out.append(std::size_t(-point), '0');
    out += digits;
  } else if (std::size_t(point) >= digits.size()) {
    out += digits;
    out.append(std::size_t(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, std::size_t(point));
    out.push_back('.');
    out.append(digits, std::size_t(point), std::string::npos);
  }
}

void AppendTime(std::string& out, Time t) {
  out.push_back('"');
  out += FormatRFC3339Nano(t);
  out.push_back('"');
}

void AppendBytes(std::string& out, std::string_view bytes) {
  out.push_back('"');
  out += EncodeStd(bytes);
  out.push_back('"');
}

// Empty or all-whitespace text stands for a missing value and is written as null, since writing
// nothing would break the surrounding document.
void AppendRaw(std::string& out, std::string_view raw) {
  bool blank = true;
  for (char c : raw)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      blank = false;
      break;
    }
  if (blank) {
    out += "null";
    return;
  }
  auto c = Compact(raw);
  // Stored JSON is valid by construction; should it not be, the answer stays valid.
  out += c ? *c : "null";
}

void AppendJson(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::Type::kNull:
      out += "null";
      break;
    case Json::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Json::Type::kInt:
    case Json::Type::kUint:
      out += v.number_text();
      break;
    case Json::Type::kFloat:
      AppendFloat(out, v.as_double(), 64);
      break;
    // A read number is a float64 to the reference once it is re-encoded.
    case Json::Type::kNumber:
      // Digits beyond a double's precision are lost here: the literal 9007199254740993 is written
      // as 9007199254740992. kInt and kUint values take the exact path above.
      AppendFloat(out, v.as_double(), 64);
      break;
    case Json::Type::kEncoded:
      // The text is JSON already, so it goes out without quotes or checks.
      out += v.as_string();
      break;
    case Json::Type::kString:
      AppendString(out, v.as_string());
      break;
    case Json::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::Type::kObject: {
      // Pointers are sorted rather than members, because the value is const and copying subtrees
      // would be costly. The stable sort keeps repeated keys in their stored order.
      std::vector<const Json::Member*> ms;
      ms.reserve(v.members().size());
      for (const auto& m : v.members()) ms.push_back(&m);
      if (v.sorted()) std::stable_sort(ms.begin(), ms.end(), [](auto* a, auto* b) { return a->key < b->key; });
      out.push_back('{');
      bool first = true;
      for (auto* m : ms) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m->key);
        out.push_back(':');
        AppendJson(out, m->value);
      }
      out.push_back('}');
      break;
    }
  }
}

namespace {
// Differs from AppendJson in two ways: a read number keeps its spelling, so 1.0 stays 1.0 where
// Dump gives 1, and members come out in stored order even when the sorted flag is set. Containers
// must recurse here and not through AppendJson, or nested numbers would lose their spelling.
void AppendLiteral(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::Type::kNumber:
    case Json::Type::kEncoded:
      out += v.as_string();
      break;
    case Json::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendLiteral(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m.key);
        out.push_back(':');
        AppendLiteral(out, m.value);
      }
      out.push_back('}');
      break;
    }
    default:
      AppendJson(out, v);
  }
}
}  // namespace

std::string DumpLiteral(const Json& v) {
  std::string out;
  AppendLiteral(out, v);
  return out;
}

// Reduces a C++ type name to its last two parts joined by a dot: a::(anonymous namespace)::B
// becomes "a.B". Template arguments are cut off before splitting, as they may contain "::"
// themselves.
std::string TypeNameFromMangled(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter. If it fails, the
  // mangled name is used as it stands.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string full = status == 0 && d ? d.get() : mangled;
  auto lt = full.find('<');
  std::string head = lt == std::string::npos ? full : full.substr(0, lt);
  std::vector<std::string> parts;
  for (std::size_t p = 0;;) {
    auto q = head.find("::", p);
    auto part = head.substr(p, q == std::string::npos ? std::string::npos : q - p);
    if (part != "(anonymous namespace)") parts.push_back(part);
    if (q == std::string::npos) break;
    p = q + 2;
  }
  if (parts.empty()) return full;
  if (parts.size() >= 2) return parts[parts.size() - 2] + "." + parts.back();
  return parts.back();
}

std::string ShortName(const std::string& go_name) {
  auto p = go_name.rfind('.');
  return p == std::string::npos ? go_name : go_name.substr(p + 1);
}

Result<Time> ParseTimeValue(std::string_view s) {
  auto t = ParseRFC3339(s);
  // Keeps the parser's message but gives the error the same kind that ParseUuidValue uses.
  if (!t) return std::unexpected(Error(t.error().message(), &kInvalidValue));
  return t;
}

Result<Json> Expand(const Json& encoded) { return Parse(encoded.as_string()); }

Result<Uuid> ParseUuidValue(std::string_view s) {
  auto u = Uuid::Parse(s);
  if (!u) return Fail("invalid UUID " + Quote(s), &kInvalidValue);
  return *u;
}

// The whole text must be one integer in range. "12.0" stops at the point and fails, as do a
// leading '+' and an overflow. out may have been written even when the result is false, so read it
// only on true.
bool ParseIntLiteral(std::string_view lit, int64_t& out) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size() && !lit.empty();
}

// A minus sign is refused as well, so "-1" fails instead of wrapping round.
bool ParseUintLiteral(std::string_view lit, uint64_t& out) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size() && !lit.empty();
}

// A value out of a double's range fails here, whereas as_double turns the same overflowing literal
// into infinity.
bool ParseFloatLiteral(std::string_view lit, double& out) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size() && !lit.empty();
}

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::Type::kNull:
      return "null";
    case Json::Type::kBool:
      return "bool";
    case Json::Type::kString:
      return "string";
    case Json::Type::kArray:
      return "array";
    case Json::Type::kObject:
      return "object";
    case Json::Type::kEncoded: {
      // Encoded text has to be parsed to learn its kind. The recursion ends after one step because
      // Parse never produces kEncoded.
      auto e = Parse(v.as_string());
      return e ? KindOf(*e) : "null";
    }
    default:
      return "number";
  }
}

// With struct_name "T", path a, b, what "string" and go_type "int" the message is "json: cannot
// unmarshal string into Go struct field T.a.b of type int". Without a path or struct name it
// speaks of a value instead.
Error Mismatch(const DecodeCtx& ctx, const std::string& what, const std::string& go_type) {
  std::string m = "json: cannot unmarshal " + what + " into Go ";
  if (ctx.path.empty() || ctx.struct_name.empty()) {
    m += "value of type " + go_type;
  } else {
    m += "struct field " + ctx.struct_name;
    for (auto p : ctx.path) {
      m.push_back('.');
      m.append(p);
    }
    m += " of type " + go_type;
  }
  return Error(std::move(m), &kTypeMismatch);
}
}  // namespace detail

std::string QuoteJson(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  detail::AppendString(out, s);
  return out;
}

// ---- reading ----

namespace {
// Parsing keeps its open containers on the heap, but copying, writing,
// comparing and decoding a value recurse once per level, on handler threads
// with small stacks (256 KiB; a level costs up to 1 KiB in sanitizer builds).
// No document of ours comes near this depth.
constexpr int kMaxDepth = 64;

// The byte is taken as a code point, so 0xE9 shows as é even inside a longer sequence. Quote wraps
// its result in double quotes, which are swapped for single ones; the two quote characters come
// first because their escaping differs between those styles.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  AppendRune(r, c);
  std::string q = Quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A single-use reader: i_ only moves forward, and out_ is moved away at the end. Methods returning
// bool set err_ before returning false and leave i_ on the offending character, since the message
// is built from it. With stream set, reading stops after the first value and ignores what follows.
// The text is only viewed, so it must outlive the parser, but the resulting values own their
// strings.
class Parser {
 public:
  Parser(std::string_view s, bool stream) : s_(s), stream_(stream) {}

  Result<Json> Top() {
    skip();
    // An empty body gets its own message, distinct from the "unexpected EOF" of one cut short.
    if (stream_ && i_ >= s_.size()) return Fail("EOF", &kSyntax);
    Json v;
    if (!value(v)) return std::unexpected(err_);
    if (!stream_) {
      skip();
      if (i_ < s_.size()) return fail("after top-level value");
    }
    return v;
  }

  Result<std::string> CompactTop() {
    compact_ = true;
    // Top returns an untouched null here; the useful result is in out_.
    auto r = Top();
    if (!r) return std::unexpected(r.error());
    return std::move(out_);
  }

 private:
  std::string_view s_;
  bool stream_;
  bool compact_ = false;
  std::string out_;
  std::size_t i_ = 0;
  Error err_;

  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  std::unexpected<Error> fail(std::string_view context) {
    if (i_ >= s_.size()) {
      err_ = Error(stream_ ? "unexpected EOF" : "unexpected end of JSON input", &kSyntax);
    } else {
      err_ = Error("invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " + std::string(context),
                   &kSyntax);
    }
    return std::unexpected(err_);
  }
  // Lets the bool methods record the error and return in one statement.
  bool bad(std::string_view context) {
    fail(context);
    return false;
  }

  // One open array or object on the explicit stack: containers nest on the
  // heap, not on the thread's stack, so depth costs no stack at all.
  struct Frame {
    bool object = false;
    // Stays empty in compact mode, as members does; there the frame mainly tells which bracket
    // must close it.
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;
    std::string key;  // the key whose value is being read
  };

  // A scalar at i_ (never a container).
  bool scalar(Json& v) {
    if (i_ >= s_.size()) return bad("looking for beginning of value");
    char c = s_[i_];
    switch (c) {
      case '"': {
        std::string str;
        std::size_t start = i_;
        if (!string(str)) return false;
        if (compact_) CopyRaw(s_.substr(start, i_ - start));
        else v = Json(std::move(str));
        return true;
      }
      case 't':
        return literal("true", v, Json(true));
      case 'f':
        return literal("false", v, Json(false));
      case 'n':
        return literal("null", v, Json());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return bad("looking for beginning of value");
    }
  }

  // An object key and its colon, leaving i_ at the value.
  bool key(Frame& f) {
    // This also runs after a comma, so {"a":1,} is refused here: the closing brace is not a quote.
    skip();
    if (i_ >= s_.size() || s_[i_] != '"') return bad("looking for beginning of object key string");
    // string appends, and in compact mode the previous key is still in place.
    f.key.clear();
    std::size_t start = i_;
    if (!string(f.key)) return false;
    if (compact_) {
      CopyRaw(s_.substr(start, i_ - start));
      out_.push_back(':');
    }
    skip();
    if (i_ >= s_.size() || s_[i_] != ':') return bad("after object key");
    ++i_;
    skip();
    return true;
  }

  // Each outer pass starts one value, and the inner loop finishes as many as end there. For
  // [1,{"a":2}] the bracket pushes a frame, 1 goes into it, and the comma leads back out; the
  // brace pushes a second frame with key "a" and takes 2. Then '}' builds the object and pops, the
  // object goes into the array, ']' does the same, and the empty stack ends the loop.
  bool value(Json& v) {
    std::vector<Frame> stack;
    Json cur;
    for (;;) {
      // Read the value at i_: open a container, or take a scalar whole.
      bool done = false;
      if (i_ < s_.size() && (s_[i_] == '[' || s_[i_] == '{')) {
        // Checked before the bracket is consumed, so 64 levels may be open and a 65th is refused
        // even if it is empty.
        if (stack.size() + 1 > std::size_t(kMaxDepth)) {
          err_ = Error("exceeded max depth", &kSyntax);
          return false;
        }
        Frame f;
        f.object = s_[i_] == '{';
        char close = f.object ? '}' : ']';
        if (compact_) out_.push_back(s_[i_]);
        ++i_;
        skip();
        // An empty container is complete at once and never gets a frame. Without this test its
        // closing bracket would be read as the start of a value.
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
          if (compact_) out_.push_back(close);
          else cur = f.object ? Json::Map() : Json::Array();
          done = true;
        } else {
          // The first key is read before the frame is pushed, so each object on the stack already
          // has the key for its next value.
          if (f.object && !key(f)) return false;
          stack.push_back(std::move(f));
          continue;
        }
      }
      if (!done && !scalar(cur)) return false;
      // A value is complete: hand it to its container, and close every
      // container that ends after it.
      for (;;) {
        if (stack.empty()) {
          v = std::move(cur);
          return true;
        }
        Frame& f = stack.back();
        if (!compact_) {
          if (f.object) f.members.emplace_back(std::move(f.key), std::move(cur));
          else f.items.push_back(std::move(cur));
          // A moved-from value has no dependable content, so cur is reset before the next one is
          // read.
          cur = Json();
        }
        skip();
        const char* after = f.object ? "after object key:value pair" : "after array element";
        if (i_ >= s_.size()) return bad(after);
        if (s_[i_] == ',') {
          ++i_;
          if (compact_) out_.push_back(',');
          if (f.object) {
            if (!key(f)) return false;
          } else {
            skip();
          }
          // A closing bracket right after the comma is not a value, so [1,] fails in scalar on the
          // next pass.
          break;  // the next element
        }
        if (s_[i_] != (f.object ? '}' : ']')) return bad(after);
        ++i_;
        if (compact_) out_.push_back(f.object ? '}' : ']');
        else cur = f.object ? ObjectOf(f.members) : Json::Array(std::move(f.items));
        // f refers to this frame, so the container has to be built from it before the pop. The
        // loop then offers the finished container to its parent.
        stack.pop_back();
      }
    }
  }

  bool literal(std::string_view word, Json& v, Json val) {
    // The caller has already matched the first letter. On a mismatch i_ rests on the wrong
    // character, so "nul]" reports ']' and that 'l' was expected.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size() || s_[i_] != word[k])
        return bad("in literal " + std::string(word) + " (expecting " + QuoteChar(word[k]) + ")");
    }
    if (compact_) out_ += word;
    else v = std::move(val);
    return true;
  }

  // A string token as written, with only the HTML-unsafe characters escaped.
  void CopyRaw(std::string_view tok) {
    for (std::size_t k = 0; k < tok.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(tok[k]);
      if (c == '<' || c == '>' || c == '&') {
        out_ += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      } else if (c == 0xE2 && k + 2 < tok.size() && static_cast<unsigned char>(tok[k + 1]) == 0x80 &&
                 (static_cast<unsigned char>(tok[k + 2]) == 0xA8 || static_cast<unsigned char>(tok[k + 2]) == 0xA9)) {
        // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8. Other bytes, including
        // existing escapes, are kept as written.
        out_ += static_cast<unsigned char>(tok[k + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        k += 2;
      } else {
        out_.push_back(char(c));
      }
    }
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // Expects i_ on a minus sign or a digit, which scalar has checked. It only finds where the
  // literal ends and keeps the text, so no precision is lost in reading.
  bool number(Json& v) {
    std::size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (!digit()) return bad("in numeric literal");
    }
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is left for the
    // caller, which refuses it inside a container or after a complete document.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return bad("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return bad("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    auto lit = s_.substr(start, i_ - start);
    if (compact_) out_ += lit;
    else v = Json::NumberLiteral(std::string(lit));
    return true;
  }

  // The caller must make sure that four characters remain. The result is -1 if one of them is not
  // a hex digit, which also fails the low-surrogate test below.
  int hex4(std::size_t at) const {
    int r = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s_[at + k];
      r <<= 4;
      if (c >= '0' && c <= '9') r |= c - '0';
      else if (c >= 'a' && c <= 'f') r |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') r |= c - 'A' + 10;
      else return -1;
    }
    return r;
  }

  // Appends the decoded text to out, with i_ on the opening quote at the start and past the
  // closing one on success. Escapes are resolved even in compact mode, where the result is dropped
  // but the checks still count.
  bool string(std::string& out) {
    ++i_;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return bad("in string literal");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw control characters, line breaks among them, have to be written as escapes.
      if (c < 0x20) return bad("in string literal");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return bad("in string escape code");
        char e = s_[i_];
        switch (e) {
          case '"':
            out.push_back('"');
            ++i_;
            break;
          case '\\':
            out.push_back('\\');
            ++i_;
            break;
          case '/':
            out.push_back('/');
            ++i_;
            break;
          case 'b':
            out.push_back('\b');
            ++i_;
            break;
          case 'f':
            out.push_back('\f');
            ++i_;
            break;
          case 'n':
            out.push_back('\n');
            ++i_;
            break;
          case 'r':
            out.push_back('\r');
            ++i_;
            break;
          case 't':
            out.push_back('\t');
            ++i_;
            break;
          case 'u': {
            ++i_;
            for (std::size_t k = 0; k < 4; ++k, ++i_) {
              if (i_ >= s_.size()) return bad("in \\u hexadecimal character escape");
              char h = s_[i_];
              if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')))
                return bad("in \\u hexadecimal character escape");
            }
            char32_t r = char32_t(hex4(i_ - 4));
            if (r >= 0xD800 && r < 0xDC00) {
              // a high surrogate pairs with a following \u low surrogate
              if (i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                int lo = hex4(i_ + 2);
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + char32_t(lo - 0xDC00);
                  i_ += 6;
                } else {
                  r = 0xFFFD;
                }
              } else {
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            AppendRune(out, r);
            break;
          }
          default:
            return bad("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(char(c));
        ++i_;
        continue;
      }
      std::size_t n;
      char32_t r = DecodeRune(s_, i_, n);
      // Each byte that is not valid UTF-8 is replaced by U+FFFD, so strings in a parsed tree hold
      // valid UTF-8.
      if (r == 0xFFFD && n == 1) out += "\xEF\xBF\xBD";
      else out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  // A repeated key keeps its first place and its last value, as a map would.
  static Json ObjectOf(std::vector<std::pair<std::string, Json>>& members) {
    Json obj = Json::Map();
    // The index avoids the search that set would make for each member, which would be quadratic on
    // large objects. {"a":1,"b":2,"a":3} ends as a:3, b:2.
    std::unordered_map<std::string, std::size_t> seen;
    std::vector<std::pair<std::string, Json>> uniq;
    uniq.reserve(members.size());
    for (auto& [k, val] : members) {
      auto it = seen.find(k);
      if (it != seen.end()) {
        uniq[it->second].second = std::move(val);
      } else {
        // The key is copied into the index first, because the next line moves it away.
        seen.emplace(k, uniq.size());
        uniq.emplace_back(std::move(k), std::move(val));
      }
    }
    seen.clear();
    for (auto& [k, val] : uniq) obj.add(std::move(k), std::move(val));
    return obj;
  }
};
}  // namespace

// The whole text must be one value: "{} x" fails here, while ParseStream returns the object.
Result<Json> Parse(std::string_view text) { return Parser(text, false).Top(); }
Result<Json> ParseStream(std::string_view text) {
  // Request bodies: text no field may store is refused before decoding.
  if (auto st = CheckBodyText(text); !st) return Fail(Error(st.error().message(), &kInvalidValue));
  return Parser(text, true).Top();
}
// Whitespace goes, but number spellings, key order and repeated keys stay, since no tree is built.
Result<std::string> Compact(std::string_view text) { return Parser(text, false).CompactTop(); }

// A missing or null "enabled" means false; a value of another type, or a document that is not an
// object, gives nothing. Keys match without regard to ASCII case, so "Enabled" works too.
std::optional<bool> DecodeSwitchValue(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const Json* e = j.find("enabled");
  if (!e || e->is_null()) return false;
  if (!e->is_bool()) return std::nullopt;
  return e->as_bool();
}
std::optional<bool> DecodeSwitch(std::string_view text) {
  auto j = Parse(text);
  if (!j) return std::nullopt;
  return DecodeSwitchValue(*j);
}

// Valid sequences are copied unchanged and each bad byte becomes one U+FFFD. That takes three
// bytes, so the result can outgrow the reserved size.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (r == 0xFFFD && n == 1) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vostrel::wire
