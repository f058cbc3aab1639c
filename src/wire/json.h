#pragma once
// JSON as peers see it: written byte for byte like the reference encoder
// (fields in declaration order, sorted map keys, HTML-safe escapes, shortest
// float digits, RFC 3339 times), and read back into records by key.
//
//   std::string body = wire::Marshal(asset);                  // a VOSTREL_FIELDS record
//   wire::Marshal(wire::Json::Map({{"error", "not found"}}));   // {"error":"not found"}
//   LoginRequest req; VOSTREL_TRY(wire::DecodeBody(body, req));
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::wire {

// Identities of reader failures: malformed text, and a value of the wrong type.
inline constexpr ErrorKind kSyntax{"json syntax"};
inline constexpr ErrorKind kTypeMismatch{"json type mismatch"};
inline constexpr ErrorKind kInvalidValue{"json invalid value"};  // a bad UUID or time text

// Stored JSON text (a JSONB column): embedded as is, compacted; empty is null.
struct RawJSON {
  std::string bytes;
  bool operator==(const RawJSON&) const = default;
};

// A small dynamic JSON value for ad-hoc answers and parsed request bodies.
class Json {
 public:
  // Encoded: a value already written by Marshal (see Of), embedded as is.
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kNumber, kString, kArray, kObject, kEncoded };
  struct Member;

  // The plain constructors are defined after Member: their bodies need the
  // member lists complete (clang insists).
  Json();
  Json(std::nullptr_t);
  Json(bool b);
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Json(T v) : type_(Type::kInt), i_(v) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_signed_v<T>, int> = 0>
  Json(T v) : type_(Type::kUint), u_(v) {}
  Json(double v);
  Json(const char* s);
  Json(std::string s);
  Json(std::string_view s);
  // Any other writable value (UUIDs, times, records, vectors, maps, optionals)
  // is written once and embedded: Json::Map({{"id", id}, {"items", assets}}).
  template <class T, std::enable_if_t<!std::is_arithmetic_v<std::remove_cvref_t<T>> &&
                                          !std::is_convertible_v<const T&, std::string_view> &&
                                          !std::is_same_v<std::remove_cvref_t<T>, Json> &&
                                          !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> &&
                                          !std::is_same_v<std::remove_cvref_t<T>, std::string>,
                                      int> = 0>
  Json(const T& v);

  // (Overloads rather than default arguments: those would need Json complete
  // inside its own class, which clang refuses.)
  static Json Array();
  static Json Array(std::vector<Json> items);
  // Keys written in insertion order, like a struct.
  static Json Object();
  static Json Object(std::initializer_list<std::pair<std::string, Json>> members);
  // Keys written sorted, like a map.
  static Json Map();
  static Json Map(std::initializer_list<std::pair<std::string, Json>> members);
  // A number kept as its literal text (what the reader produces).
  static Json NumberLiteral(std::string literal);
  // Any writable value (records, vectors of records, ...) inside an ad-hoc answer:
  //   Json::Map({{"assets", Json::Of(assets)}, {"total", n}})
  template <class T>
  static Json Of(const T& v);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const {
    return type_ == Type::kInt || type_ == Type::kUint || type_ == Type::kFloat || type_ == Type::kNumber;
  }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }
  bool sorted() const { return sorted_; }

  bool as_bool() const { return b_; }
  // The integer value when this is a number without fraction or exponent that fits.
  std::optional<int64_t> as_int() const;
  double as_double() const;
  // The number's text as it would be read back: integers exactly, parsed literals as given.
  std::string number_text() const;
  const std::string& as_string() const { return s_; }
  const std::vector<Json>& items() const { return a_; }
  std::vector<Json>& items() { return a_; }
  const std::vector<Member>& members() const { return o_; }

  // Exact key first, then ASCII case-insensitive (the reader's matching rule).
  const Json* find(std::string_view key) const;
  const Json* get(std::string_view key) const;  // exact only
  // Replaces an existing key, else appends.
  Json& set(std::string key, Json value);
  Json& push(Json value);
  // Appends without looking for an existing key (the caller knows it is new).
  Json& add(std::string key, Json value);
  std::size_t size() const;

  std::string Dump() const;  // as the reference encoder writes it
  bool operator==(const Json& o) const;

 private:
  Type type_ = Type::kNull;
  bool b_ = false;
  bool sorted_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;  // string value, or the literal of a Number
  std::vector<Json> a_;
  std::vector<Member> o_;
};

struct Json::Member {
  std::string key;
  Json value;
  bool operator==(const Member&) const = default;
};

inline Json::Json() = default;
inline Json::Json(std::nullptr_t) {}
inline Json::Json(bool b) : type_(Type::kBool), b_(b) {}
inline Json::Json(double v) : type_(Type::kFloat), f_(v) {}
inline Json::Json(const char* s) : type_(Type::kString), s_(s) {}
inline Json::Json(std::string s) : type_(Type::kString), s_(std::move(s)) {}
inline Json::Json(std::string_view s) : type_(Type::kString), s_(s) {}

// Other modules' types join in with free functions beside them, found by
// argument lookup:
//   void AppendJSON(std::string& out, const T& v);            // writing
//   Status AssignJSON(T& out, std::string_view json_text);    // reading (compact JSON text)
// or with a member `void AppendJSON(std::string&) const`.

// Drops a field from the object when its value is empty (omitempty).
template <class T>
struct OmitEmpty {
  T value{};
  OmitEmpty() = default;
  OmitEmpty(T v) : value(std::move(v)) {}
  OmitEmpty& operator=(T v) {
    value = std::move(v);
    return *this;
  }
  bool operator==(const OmitEmpty&) const = default;
};

// One JSON string, quoted and escaped as the encoder writes it (<, > and & as \u003c…).
std::string QuoteJson(std::string_view s);

namespace detail {
// html: also escape <, > and & (the encoder does; the log writer does not).
void AppendString(std::string& out, std::string_view s, bool html = true);
void AppendFloat(std::string& out, double v, int bits);
void AppendTime(std::string& out, Time t);
void AppendRaw(std::string& out, std::string_view raw);
void AppendJson(std::string& out, const Json& v);
void AppendBytes(std::string& out, std::string_view bytes);  // base64, as []byte is written

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsOmit = false;
template <class T>
inline constexpr bool kIsOmit<OmitEmpty<T>> = true;
template <class T>
inline constexpr bool kIsDuration = false;
template <class R, class P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsBytes = false;
template <class A>
inline constexpr bool kIsBytes<std::vector<uint8_t, A>> = true;
template <class T>
inline constexpr bool kIsArray = false;
template <class T, std::size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;
template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;
template <class K, class V, class H, class E, class A>
inline constexpr bool kIsMap<std::unordered_map<K, V, H, E, A>> = true;

template <class T, class = void>
struct HasAppendJSON : std::false_type {};
template <class T>
struct HasAppendJSON<T, std::void_t<decltype(std::declval<const T&>().AppendJSON(std::declval<std::string&>()))>>
    : std::true_type {};

template <class T>
std::string KeyText(const T& k) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(k));
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return k.String();
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(k);
  } else {
    static_assert(sizeof(T) == 0, "unsupported JSON map key type");
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (kIsDuration<T>) return v.count() == 0;
  else if constexpr (kIsOptional<T>) return !v.has_value();
  else if constexpr (std::is_same_v<T, Json>) return v.is_null();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;  // structs, UUIDs and times are never empty (as in the reference)
}
}  // namespace detail

template <class T>
void Append(std::string& out, const T& v);

template <class T>
void AppendRecord(std::string& out, const T& v) {
  out.push_back('{');
  constexpr auto kNames = std::remove_cvref_t<T>::FieldNames();
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        auto one = [&](const auto& field) {
          using F = std::remove_cvref_t<decltype(field)>;
          std::string_view name = kNames[i++];
          if constexpr (detail::kIsOmit<F>) {
            if (detail::IsEmpty(field.value)) return;
          }
          if (!first) out.push_back(',');
          first = false;
          detail::AppendString(out, name);
          out.push_back(':');
          if constexpr (detail::kIsOmit<F>) Append(out, field.value);
          else Append(out, field);
        };
        (one(f), ...);
      },
      v.Introspect());
  out.push_back('}');
}

template <class T>
void Append(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasAppendJSON<U>::value) {
    v.AppendJSON(out);
  } else if constexpr (requires { AppendJSON(out, v); }) {
    AppendJSON(out, v);  // a free function next to the type, found by argument lookup
  } else if constexpr (std::is_same_v<U, Json>) {
    detail::AppendJson(out, v);
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    detail::AppendRaw(out, v.bytes);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "null";
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<U>) {
    detail::AppendFloat(out, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    detail::AppendString(out, std::string_view(v));
  } else if constexpr (std::is_same_v<U, Uuid>) {
    detail::AppendString(out, v.String());
  } else if constexpr (std::is_same_v<U, Time>) {
    detail::AppendTime(out, v);
  } else if constexpr (detail::kIsDuration<U>) {
    Append(out, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (detail::kIsOptional<U>) {
    if (v) Append(out, *v);
    else out += "null";
  } else if constexpr (detail::kIsOmit<U>) {
    Append(out, v.value);
  } else if constexpr (detail::kIsBytes<U>) {
    detail::AppendBytes(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (detail::kIsVector<U> || detail::kIsArray<U>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Append(out, e);
    }
    out.push_back(']');
  } else if constexpr (detail::kIsMap<U>) {
    std::vector<std::pair<std::string, const typename U::mapped_type*>> kv;
    kv.reserve(v.size());
    for (const auto& [k, val] : v) kv.emplace_back(detail::KeyText(k), &val);
    std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [k, p] : kv) {
      if (!first) out.push_back(',');
      first = false;
      detail::AppendString(out, k);
      out.push_back(':');
      Append(out, *p);
    }
    out.push_back('}');
  } else if constexpr (fields::kHasFields<U>) {
    AppendRecord(out, v);
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
}

template <class T>
std::string Marshal(const T& v) {
  std::string out;
  Append(out, v);
  return out;
}

template <class T, std::enable_if_t<!std::is_arithmetic_v<std::remove_cvref_t<T>> &&
                                        !std::is_convertible_v<const T&, std::string_view> &&
                                        !std::is_same_v<std::remove_cvref_t<T>, Json> &&
                                        !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t> &&
                                        !std::is_same_v<std::remove_cvref_t<T>, std::string>,
                                    int>>
Json::Json(const T& v) : type_(Type::kEncoded), s_(Marshal(v)) {}

template <class T>
Json Json::Of(const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Json>) {
    return v;
  } else {
    Json j;
    j.type_ = Type::kEncoded;
    j.s_ = Marshal(v);
    return j;
  }
}

// ---- reading ----

// One JSON value and nothing but white space after it (json.Unmarshal).
Result<Json> Parse(std::string_view text);
// The first JSON value of a request body; what follows it is ignored, an empty
// body is "EOF" and a cut-off one "unexpected EOF" (json.Decoder.Decode); text
// with NUL characters, bytes that are not UTF-8 or lone surrogates is refused
// (see CheckBodyText).
Result<Json> ParseStream(std::string_view text);

// A switch kept as {"enabled": bool}: its flag, false when "enabled" is absent
// or null; nothing when the value is not an object, the text not JSON, or the
// flag not a boolean (the caller's default). Keys match as Unmarshal's do.
std::optional<bool> DecodeSwitchValue(const Json& j);
std::optional<bool> DecodeSwitch(std::string_view text);
// Compacts JSON text; fails on invalid input.
Result<std::string> Compact(std::string_view text);
// UTF-8 as the reference reads it: each invalid byte becomes U+FFFD.
std::string ValidUTF8(std::string_view s);

namespace detail {
std::string TypeNameFromMangled(const char* mangled);  // "ns::pkg::Name" -> "pkg.Name"
std::string ShortName(const std::string& go_name);     // "pkg.Name" -> "Name"
std::string DumpLiteral(const Json& v);                // numbers as read
Result<Time> ParseTimeValue(std::string_view s);
Result<Uuid> ParseUuidValue(std::string_view s);
bool ParseIntLiteral(std::string_view lit, int64_t& out);
bool ParseUintLiteral(std::string_view lit, uint64_t& out);
bool ParseFloatLiteral(std::string_view lit, double& out);
std::string KindOf(const Json& v);  // "string", "number", "bool", "array", "object"

template <class T>
std::string GoType() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, int8_t>) return "int8";
  else if constexpr (std::is_same_v<U, int16_t>) return "int16";
  else if constexpr (std::is_same_v<U, int32_t>) return "int32";
  else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, long long>) return "int64";
  else if constexpr (std::is_same_v<U, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<U, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<U, uint32_t>) return "uint32";
  else if constexpr (std::is_integral_v<U>) return "uint64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_floating_point_v<U>) return "float64";
  else if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (std::is_same_v<U, Uuid>) return "uuid.UUID";
  else if constexpr (std::is_same_v<U, Time>) return "time.Time";
  else if constexpr (kIsDuration<U>) return "time.Duration";
  else if constexpr (std::is_same_v<U, Json>) return "interface {}";
  else if constexpr (std::is_same_v<U, RawJSON>) return "json.RawMessage";
  else if constexpr (kIsOptional<U>) return "*" + GoType<typename U::value_type>();
  else if constexpr (kIsOmit<U>) return GoType<decltype(U::value)>();
  else if constexpr (kIsVector<U>) return "[]" + GoType<typename U::value_type>();
  else if constexpr (kIsMap<U>) return "map[string]" + GoType<typename U::mapped_type>();
  else return TypeNameFromMangled(typeid(U).name());
}

struct DecodeCtx {
  std::string struct_name;  // innermost record type, short form
  std::vector<std::string_view> path;
};

Error Mismatch(const DecodeCtx& ctx, const std::string& what, const std::string& go_type);

template <class T>
Status DecodeInto(const Json& j, T& out, DecodeCtx& ctx);

template <class T>
Status DecodeRecord(const Json& j, T& out, DecodeCtx& ctx) {
  constexpr auto kNames = T::FieldNames();
  std::string saved = ctx.struct_name;
  ctx.struct_name = ShortName(GoType<T>());
  auto fields = out.Introspect();
  for (const auto& m : j.members()) {
    // exact name first, then case-insensitive
    std::size_t idx = kNames.size();
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (kNames[i] == m.key) {
        idx = i;
        break;
      }
    if (idx == kNames.size()) {
      for (std::size_t i = 0; i < kNames.size() && idx == kNames.size(); ++i) {
        if (kNames[i].size() != m.key.size()) continue;
        bool eq = true;
        for (std::size_t k = 0; k < m.key.size() && eq; ++k) {
          char a = kNames[i][k], b = m.key[k];
          if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
          if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
          eq = a == b;
        }
        if (eq) idx = i;
      }
    }
    if (idx == kNames.size()) continue;  // unknown keys are ignored
    Status st;
    ctx.path.push_back(kNames[idx]);
    std::size_t i = 0;
    std::apply([&](auto&... f) { ((i++ == idx ? (void)(st = DecodeInto(m.value, f, ctx)) : (void)0), ...); }, fields);
    ctx.path.pop_back();
    if (!st) {
      ctx.struct_name = saved;
      return st;
    }
  }
  ctx.struct_name = saved;
  return {};
}

Result<Json> Expand(const Json& encoded);

template <class T>
Status DecodeInto(const Json& j, T& out, DecodeCtx& ctx) {
  using U = std::remove_cvref_t<T>;
  if (j.type() == Json::Type::kEncoded) {
    VOSTREL_ASSIGN(auto e, Expand(j));
    return DecodeInto(e, out, ctx);
  }
  if constexpr (std::is_same_v<U, Json>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<U, RawJSON>) {
    out.bytes = DumpLiteral(j);
    return {};
  } else if constexpr (requires { AssignJSON(out, std::string_view()); }) {
    // A type of another module that takes raw JSON text (its own raw-JSON holder).
    return AssignJSON(out, std::string_view(DumpLiteral(j)));
  } else if constexpr (kIsOptional<U>) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename U::value_type v{};
    if (out) v = *out;
    VOSTREL_TRY(DecodeInto(j, v, ctx));
    out = std::move(v);
    return {};
  } else if constexpr (kIsOmit<U>) {
    return DecodeInto(j, out.value, ctx);
  } else {
    if (j.is_null()) {
      // null empties a list or a map and leaves any other value as it is
      if constexpr (kIsVector<U> || kIsMap<U>) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<U, bool>) {
      if (!j.is_bool()) return std::unexpected(Mismatch(ctx, KindOf(j), GoType<U>()));
      out = j.as_bool();
      return {};
    } else if constexpr (std::is_integral_v<U>) {
      if (!j.is_number()) return std::unexpected(Mismatch(ctx, KindOf(j), GoType<U>()));
      std::string lit = j.number_text();
      if constexpr (std::is_signed_v<U>) {
        int64_t v;
        if (!ParseIntLiteral(lit, v) || v < int64_t(std::numeric_limits<U>::min()) ||
            v > int64_t(std::numeric_limits<U>::max()))
          return std::unexpected(Mismatch(ctx, "number " + lit, GoType<U>()));
        out = static_cast<U>(v);
      } else {
        uint64_t v;
        if (!ParseUintLiteral(lit, v) || v > uint64_t(std::numeric_limits<U>::max()))
          return std::unexpected(Mismatch(ctx, "number " + lit, GoType<U>()));
        out = static_cast<U>(v);
      }
      return {};
    } else if constexpr (std::is_floating_point_v<U>) {
      if (!j.is_number()) return std::unexpected(Mismatch(ctx, KindOf(j), GoType<U>()));
      double v;
      if (!ParseFloatLiteral(j.number_text(), v))
        return std::unexpected(Mismatch(ctx, "number " + j.number_text(), GoType<U>()));
      out = static_cast<U>(v);
      return {};
    } else if constexpr (kIsDuration<U>) {
      if (!j.is_number()) return std::unexpected(Mismatch(ctx, KindOf(j), GoType<U>()));
      int64_t v;
      if (!ParseIntLiteral(j.number_text(), v))
        return std::unexpected(Mismatch(ctx, "number " + j.number_text(), GoType<U>()));
      out = std::chrono::duration_cast<U>(std::chrono::nanoseconds(v));
      return {};
    } else if constexpr (std::is_same_v<U, std::string>) {
      if (!j.is_string()) return std::unexpected(Mismatch(ctx, KindOf(j), GoType<U>()));
      out = j.as_string();
      return {};
    } else if constexpr (std::is_same_v<U, Uuid> || std::is_same_v<U, Time>) {
      if (!j.is_string()) return std::unexpected(Mismatch(ctx, KindOf(j), GoType<U>()));
      Result<U> r;
      if constexpr (std::is_same_v<U, Uuid>) r = ParseUuidValue(j.as_string());
      else r = ParseTimeValue(j.as_string());
      if (!r) return std::unexpected(r.error());
      out = *r;
      return {};
    } else if constexpr (kIsBytes<U>) {
      static_assert(sizeof(U) == 0, "byte slices are not read from JSON here");
    } else if constexpr (kIsVector<U>) {
      if (!j.is_array()) return std::unexpected(Mismatch(ctx, KindOf(j), GoType<U>()));
      U v;
      v.reserve(j.items().size());
      for (const auto& e : j.items()) {
        typename U::value_type x{};
        VOSTREL_TRY(DecodeInto(e, x, ctx));
        v.push_back(std::move(x));
      }
      out = std::move(v);
      return {};
    } else if constexpr (kIsMap<U>) {
      static_assert(std::is_same_v<typename U::key_type, std::string>, "JSON maps are read with string keys");
      if (!j.is_object()) return std::unexpected(Mismatch(ctx, KindOf(j), GoType<U>()));
      for (const auto& m : j.members()) {
        typename U::mapped_type x{};
        VOSTREL_TRY(DecodeInto(m.value, x, ctx));
        out[m.key] = std::move(x);
      }
      return {};
    } else if constexpr (fields::kHasFields<U>) {
      if (!j.is_object()) return std::unexpected(Mismatch(ctx, KindOf(j), GoType<U>()));
      return DecodeRecord(j, out, ctx);
    } else {
      static_assert(sizeof(U) == 0, "type cannot be read from JSON");
    }
  }
}
}  // namespace detail

// Fills `out` from a parsed value by the reference decoder's rules: unknown keys
// are ignored, keys match case-insensitively, null leaves plain values alone, and a
// type mismatch fails with "json: cannot unmarshal string into Go struct field ...".
template <class T>
Status Decode(const Json& j, T& out) {
  detail::DecodeCtx ctx;
  return detail::DecodeInto(j, out, ctx);
}

template <class T>
Status Unmarshal(std::string_view text, T& out) {
  VOSTREL_ASSIGN(auto j, Parse(text));
  return Decode(j, out);
}

template <class T>
Status DecodeBody(std::string_view body, T& out) {
  VOSTREL_ASSIGN(auto j, ParseStream(body));
  return Decode(j, out);
}

}  // namespace vostrel::wire
