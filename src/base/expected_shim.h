/*
 * Holds a value or an error in a variant whose index is the success flag: 0 for the value, 1 for
 * the error. The form for void keeps a bool beside the error instead. A failure arrives wrapped in
 * unexpected, which lets the constructors tell it from a value even when both have the same type.
 * Test a result before reading it: asking the variant for the side it does not hold throws
 * bad_variant_access.
 */
#pragma once
// Fuzz targets build with clang-14, whose concepts level hides libstdc++ 12's
// <expected>. This fills in the part of std::expected the tree uses, for that
// compiler only; every other build uses the library's own.
#include <expected>
#if !defined(__cpp_lib_expected)
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

// The standard's names, as the library spells them.
// NOLINTBEGIN(readability-identifier-naming)
namespace std {

template <class E>
class unexpected {
 public:
  // Without the constraint, copying a non-const unexpected would pick this template over the copy
  // constructor and try to build E from the wrapper.
  template <class G = E, class = enable_if_t<!is_same_v<remove_cvref_t<G>, unexpected>>>
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// Takes E by value, so a string literal deduces a pointer and not an array.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  // Success with a default-built T, not an empty state.
  constexpr expected() : v_(std::in_place_index<0>) {}
  // Shuts out unexpected, or a T that can be built from anything would store a failure as a
  // success.
  template <class U = T, class = enable_if_t<is_constructible_v<T, U&&> && !is_same_v<remove_cvref_t<U>, expected> &&
                                             !is_same_v<remove_cvref_t<U>, unexpected<E>>>>
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  // Converts between value types, such as a C string to std::string, keeping whichever side o
  // holds. The same T is left to the copy constructor.
  template <class U, class G, class = enable_if_t<is_constructible_v<T, const U&> && !is_same_v<T, U>>>
  constexpr expected(const expected<U, G>& o)
      : v_(o ? variant<T, E>(std::in_place_index<0>, *o) : variant<T, E>(std::in_place_index<1>, o.error())) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  // Returns a copy of the value; d is converted to T only on failure.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }

 private:
  variant<T, E> v_;
};

// A variant cannot hold void, hence the separate flag. E must be default constructible, and after
// success error() returns that default E.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  // Default construction means success, which is what an empty braced return yields.
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()), ok_(false) {}
  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  constexpr void value() const {}
  constexpr void operator*() const {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace std
// NOLINTEND(readability-identifier-naming)
#endif
