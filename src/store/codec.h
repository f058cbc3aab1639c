#pragma once
// Text-format values both ways: one decoder for every row (records with
// VOSTREL_FIELDS, or one bare value) and one encoder for every parameter.
// A type joins by specialising Codec<T>.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/pool.h"

namespace vostrel::store {

// JSONB as raw bytes, neither parsed nor validated here. Empty encodes as NULL.
struct RawJSON {
  std::string data;
  bool operator==(const RawJSON&) const = default;
};

// As JSON in answers: the stored text embedded as is (compacted); empty is null.
void AppendJSON(std::string& out, const RawJSON& v);
Status AssignJSON(RawJSON& out, std::string_view json_text);

template <class T, class = void>
struct Codec;  // static Status Decode(std::string_view, T&); static void Encode(const T&, std::string&)

template <>
struct Codec<std::string> {
  static Status Decode(std::string_view s, std::string& out) {
    out.assign(s);
    return Ok();
  }
  static void Encode(const std::string& v, std::string& out) { out.append(v); }
};
template <>
struct Codec<Uuid> {
  static Status Decode(std::string_view s, Uuid& out);
  static void Encode(const Uuid& v, std::string& out);
};
template <>
struct Codec<bool> {
  static Status Decode(std::string_view s, bool& out);
  static void Encode(bool v, std::string& out) { out.append(v ? "true" : "false"); }
};
template <>
struct Codec<double> {
  static Status Decode(std::string_view s, double& out);
  static void Encode(double v, std::string& out);
};
template <>
struct Codec<Time> {
  static Status Decode(std::string_view s, Time& out);
  static void Encode(const Time& v, std::string& out);
};
template <>
struct Codec<RawJSON> {
  static Status Decode(std::string_view s, RawJSON& out) {
    out.data.assign(s);
    return Ok();
  }
  static void Encode(const RawJSON& v, std::string& out) { out.append(v.data); }
};

namespace detail {
Status DecodeInt(std::string_view s, int64_t& out, int64_t lo, int64_t hi);
void EncodeInt(int64_t v, std::string& out);
// Splits an array literal into its elements (nullopt for NULL), unescaped.
Status SplitArray(std::string_view s, std::vector<std::optional<std::string>>& out);
void AppendArrayElem(std::string_view v, std::string& out);
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>>> {
  static Status Decode(std::string_view s, T& out) {
    int64_t v = 0;
    VOSTREL_TRY(detail::DecodeInt(s, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    out = static_cast<T>(v);
    return Ok();
  }
  static void Encode(T v, std::string& out) { detail::EncodeInt(v, out); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool kIsOptional = IsOptional<std::remove_cvref_t<T>>::value;

// Decodes one value that may be NULL (nullopt); NULL needs an optional target.
template <class T>
Status DecodeValue(std::optional<std::string_view> s, T& out) {
  if constexpr (kIsOptional<T>) {
    if (!s) {
      out.reset();
      return Ok();
    }
    typename T::value_type v{};
    VOSTREL_TRY(DecodeValue(s, v));
    out = std::move(v);
    return Ok();
  } else {
    if (!s) return Fail("cannot decode NULL into a non-optional value");
    return Codec<T>::Decode(*s, out);
  }
}

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, char>>> {
  static Status Decode(std::string_view s, std::vector<T>& out) {
    std::vector<std::optional<std::string>> elems;
    VOSTREL_TRY(detail::SplitArray(s, elems));
    out.clear();
    out.resize(elems.size());
    for (size_t i = 0; i < elems.size(); ++i) {
      std::optional<std::string_view> e;
      if (elems[i]) e = *elems[i];
      if (auto st = DecodeValue(e, out[i]); !st) return Wrap(st.error(), "array element " + std::to_string(i + 1));
    }
    return Ok();
  }
  static void Encode(const std::vector<T>& v, std::string& out) {
    out.push_back('{');
    std::string tmp;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      if constexpr (kIsOptional<T>) {
        if (!v[i]) {
          out.append("NULL");
          continue;
        }
        tmp.clear();
        Codec<typename T::value_type>::Encode(*v[i], tmp);
      } else {
        tmp.clear();
        Codec<T>::Encode(v[i], tmp);
      }
      detail::AppendArrayElem(tmp, out);
    }
    out.push_back('}');
  }
};

template <class T>
Status DecodeColumn(const db::Rows& r, int c, T& out) {
  std::optional<std::string_view> s;
  if (!r.Null(c)) s = r.Text(c);
  if (auto st = DecodeValue(s, out); !st)
    return Wrap(st.error(), "column " + std::to_string(c) + " (" + std::string(r.ColumnName(c)) + ")");
  return Ok();
}

// The current row of r into a record (all its fields, in order) or one value.
template <class T>
Status DecodeRow(const db::Rows& r, T& out) {
  if constexpr (fields::kHasFields<T>) {
    auto tie = out.Introspect();
    constexpr size_t kN = std::tuple_size_v<decltype(tie)>;
    if (static_cast<size_t>(r.Columns()) != kN)
      return Fail(std::to_string(r.Columns()) + " columns for " + std::to_string(kN) + " fields");
    Status st = Ok();
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((st = st ? DecodeColumn(r, static_cast<int>(I), std::get<I>(tie)) : st), ...);
    }
    (std::make_index_sequence<kN>());
    return st;
  } else {
    if (r.Columns() != 1) return Fail(std::to_string(r.Columns()) + " columns for one value");
    return DecodeColumn(r, 0, out);
  }
}

// Parameters in placeholder order: records give their fields, optionals give
// NULL when empty. Text with a NUL byte is refused rather than cut short.
class Params {
 public:
  template <class T>
  void Add(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (fields::kHasFields<U>) {
      std::apply([&](const auto&... f) { (Add(f), ...); }, v.Introspect());
    } else if constexpr (kIsOptional<U>) {
      if (!v) {
        vals_.emplace_back();
      } else {
        Add(*v);
      }
    } else if constexpr (std::is_same_v<U, std::nullopt_t>) {
      vals_.emplace_back();
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      text(std::string_view(v));
    } else if constexpr (std::is_same_v<U, RawJSON>) {
      if (v.data.empty()) {
        vals_.emplace_back();
      } else {
        text(v.data);
      }
    } else {
      std::string s;
      Codec<U>::Encode(v, s);
      text(std::move(s));
    }
  }
  const Status& status() const { return st_; }
  std::span<const db::Param> values() const { return vals_; }

 private:
  void text(std::string s) {
    if (s.find('\0') != std::string::npos && st_)
      st_ = Fail("parameter " + std::to_string(vals_.size() + 1) + " holds a NUL byte");
    vals_.emplace_back(std::move(s));
  }
  void text(std::string_view s) { text(std::string(s)); }
  std::vector<db::Param> vals_;
  Status st_;
};

}  // namespace vostrel::store
