#pragma once
// Checks on results in tests. ASSERT_OK ends the test when a status or
// result failed; must() hands back the value of a call that has to work, or
// fails the test and ends its body with an exception (gtest reports it and
// goes on with the next test).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

#define ASSERT_OK(e)                                     \
  do {                                                   \
    auto _s = (e);                                       \
    ASSERT_TRUE(_s.has_value()) << _s.error().message(); \
  } while (0)

namespace vostrel::testsupport {

template <class T>
T must(Result<T> r, const std::string& what = "") {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().message();
    throw std::runtime_error(what + ": " + r.error().message());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vostrel::testsupport
