#pragma once
// Errors as values: a message that carries its wrapping chain ("db: ping: ..."),
// an identity for the causes callers compare (no rows, not found, ...), and the
// SQLSTATE or HTTP status when one exists.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected_shim.h"

namespace vostrel {

// A sentinel identity. Compare by address: `err.is(kNoRows)`.
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  const ErrorKind* kind() const { return kind_; }
  bool is(const ErrorKind& k) const { return kind_ == &k; }

  const std::string& sqlstate() const { return sqlstate_; }
  Error& set_sqlstate(std::string s) {
    sqlstate_ = std::move(s);
    return *this;
  }
  int status() const { return status_; }
  Error& set_status(int s) {
    status_ = s;
    return *this;
  }
  Error& set_kind(const ErrorKind* k) {
    kind_ = k;
    return *this;
  }

  // "prefix: message", keeping identity, SQLSTATE and status of the cause.
  Error wrap(std::string_view prefix) const {
    Error e = *this;
    std::string m;
    m.reserve(prefix.size() + 2 + message_.size());
    m.append(prefix);
    m.append(": ");
    m.append(message_);
    e.message_ = std::move(m);
    return e;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::string sqlstate_;
  int status_ = 0;
};

// A value or the Error that took its place. [[nodiscard]]: a result dropped
// unread is a failure reported as success; handle it, return it, log it, or
// say in a comment why it does not matter. Status is Result<void>.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message, const ErrorKind* kind = nullptr) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Wrap(const Error& e, std::string_view prefix) {
  return std::unexpected<Error>(e.wrap(prefix));
}
inline Status Ok() { return {}; }

// Shared identities.
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind kNotFound{"not found"};

}  // namespace vostrel

// Early return on error: `VOSTREL_TRY(x);` for Status, `VOSTREL_ASSIGN(v, expr);` for Result.
#define VOSTREL_CAT_IMPL(a, b) a##b
#define VOSTREL_CAT(a, b) VOSTREL_CAT_IMPL(a, b)
#define VOSTREL_TRY(expr)                                                         \
  do {                                                                            \
    auto&& _vt = (expr);                                                          \
    if (!_vt) return ::std::unexpected<::vostrel::Error>(std::move(_vt).error()); \
  } while (0)
#define VOSTREL_ASSIGN_IMPL(tmp, lhs, expr)                                     \
  auto tmp = (expr);                                                            \
  if (!tmp) return ::std::unexpected<::vostrel::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define VOSTREL_ASSIGN(lhs, expr) VOSTREL_ASSIGN_IMPL(VOSTREL_CAT(_va_, __COUNTER__), lhs, expr)
