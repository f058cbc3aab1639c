#pragma once
// Shared by the query-family tests: raw SQL with typed parameters for
// fixtures, tenant transactions that fail the test on error, and must().
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "db/pool.h"
#include "store/codec.h"
#include "store/store.h"
#include "support/check.h"
#include "support/testdb.h"

namespace vostrel::qa {

using store::Queries;

inline const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

using testsupport::must;

// The error of a call that must fail.
template <class T>
Error failure(const T& r) {
  if (r) {
    ADD_FAILURE() << "expected an error";
    return Error("unexpected success");
  }
  return r.error();
}

template <class... A>
db::Rows sql(db::Querier& q, const std::string& text, const A&... args) {
  store::Params p;
  (p.Add(args), ...);
  must(p.status(), "params");
  return must(q.Query(bg(), text, p.values()), text);
}

template <class T, class... A>
T scalar(db::Querier& q, const std::string& text, const A&... args) {
  db::Rows r = sql(q, text, args...);
  if (!r.Next()) {
    ADD_FAILURE() << "no row: " << text;
    throw std::runtime_error("no row");
  }
  T v{};
  must(store::DecodeColumn(r, 0, v), text);
  return v;
}

inline Uuid NewTenant(const Queries& q, const std::string& name = "t") {
  return must(q.CreateTenant(bg(), {.name = name, .slug = name + "-" + Uuid::New().String()}), "tenant").id;
}

// Runs fn(q) in a tenant transaction; an error or exception fails the test.
template <class F>
void InTenant(const store::Store& st, Uuid tenant, F&& fn) {
  auto s = st.WithTenantTx(bg(), tenant, [&](Queries& q) -> Status {
    fn(q);
    return Ok();
  });
  if (!s) ADD_FAILURE() << "tenant tx: " << s.error().message();
}

// The result of one call in its own tenant transaction (rolled back when it fails).
template <class F>
auto TenantCall(const store::Store& st, Uuid tenant, F&& fn) -> decltype(fn(std::declval<Queries&>())) {
  std::optional<decltype(fn(std::declval<Queries&>()))> out;
  auto s = st.WithTenantTx(bg(), tenant, [&](Queries& q) -> Status {
    out.emplace(fn(q));
    if (*out) return Ok();
    return Fail(out->error());
  });
  (void)s;
  return std::move(*out);
}

inline std::string str_tolower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
inline std::string str_toupper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

template <class T>
bool isNoRows(const Result<T>& r) {
  return !r && r.error().is(db::kNoRows);
}

}  // namespace vostrel::qa
