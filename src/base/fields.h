#pragma once
// Field lists for plain records: one macro gives both the tie that the row
// decoder fills and the snake_case names that the JSON writer uses as keys.
//
//   struct Event {
//     Uuid id; std::string type;
//     VOSTREL_FIELDS(id, type)
//   };
#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/strings.h"

#define VOSTREL_PP_NARG(...) VOSTREL_PP_NARG_IMPL(__VA_ARGS__, VOSTREL_PP_RSEQ())
#define VOSTREL_PP_NARG_IMPL(...) VOSTREL_PP_ARG_N(__VA_ARGS__)
#define VOSTREL_PP_ARG_N(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, \
                         _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38,  \
                         _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56,  \
                         _57, _58, _59, _60, _61, _62, _63, _64, N, ...)                                            \
  N
#define VOSTREL_PP_RSEQ()                                                                                              \
  64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36,  \
      35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, \
      6, 5, 4, 3, 2, 1, 0

// The tie is a member template, made only where a record is read or written:
// headers with hundreds of records then cost next to nothing to include.
#define VOSTREL_FIELDS(...)                                                           \
  template <class Lazy_ = void>                                                       \
  auto Introspect() {                                                                 \
    return ::vostrel::fields::Tie<Lazy_>(__VA_ARGS__);                                \
  }                                                                                   \
  template <class Lazy_ = void>                                                       \
  auto Introspect() const {                                                           \
    return ::vostrel::fields::Tie<Lazy_>(__VA_ARGS__);                                \
  }                                                                                   \
  static constexpr auto FieldNames() {                                                \
    return ::vostrel::fields::SplitNames<VOSTREL_PP_NARG(__VA_ARGS__)>(#__VA_ARGS__); \
  }

// Local classes cannot have member templates; they use this eager form.
#define VOSTREL_LOCAL_FIELDS(...)                                                     \
  auto Introspect() { return std::tie(__VA_ARGS__); }                                 \
  auto Introspect() const { return std::tie(__VA_ARGS__); }                           \
  static constexpr auto FieldNames() {                                                \
    return ::vostrel::fields::SplitNames<VOSTREL_PP_NARG(__VA_ARGS__)>(#__VA_ARGS__); \
  }

namespace vostrel::fields {

// std::tie behind a dependent name, so nothing is instantiated until use.
template <class Lazy, class... T>
constexpr std::tuple<T&...> Tie(T&... v) {
  return std::tuple<T&...>(v...);
}

// Splits the stringified argument list "a, b, c" at compile time.
template <std::size_t N>
constexpr std::array<std::string_view, N> SplitNames(std::string_view s) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0, start = 0;
  for (std::size_t p = 0; p <= s.size() && i < N; ++p) {
    if (p == s.size() || s[p] == ',') {
      out[i++] = Trim(s.substr(start, p - start), " \n\t");
      start = p + 1;
    }
  }
  return out;
}

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(std::declval<T&>().Introspect()), decltype(T::FieldNames())>>
    : std::true_type {};
template <class T>
inline constexpr bool kHasFields = HasFields<std::remove_cvref_t<T>>::value;

}  // namespace vostrel::fields
