#pragma once
// Shared by the query-family tests: fixtures inserted as the runtime role,
// raw SQL with typed parameters, and a must() that ends a test on error.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/pool.h"
#include "store/codec.h"
#include "store/store.h"
#include "support/check.h"
#include "support/testdb.h"

namespace vostrel::qb {

// The pool-bound handle, whether the store offers it as a member or an accessor.
template <class S>
const store::Queries& Q(const S& s) {
  if constexpr (requires { s.Queries(); }) return s.Queries();
  else return s.queries;
}

inline const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

using testsupport::must;

// Runs sql on q with typed parameters (records expand, optionals are NULL).
template <class... A>
db::Rows sql(db::Querier& q, const std::string& text, const A&... args) {
  store::Params p;
  (p.Add(args), ...);
  must(p.status(), "params");
  return must(q.Query(bg(), text, p.values()), text);
}

// The first column of the only row.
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

// The error of a statement that must fail.
template <class T>
Error failure(const Result<T>& r) {
  if (r) {
    ADD_FAILURE() << "expected an error";
    return Error("unexpected success");
  }
  return r.error();
}

inline Uuid NewTenant(db::Querier& q, const std::string& name = "tenant", const std::string& status = "active") {
  return scalar<Uuid>(q, "INSERT INTO tenants (name, slug, status) VALUES ($1, $2, $3) RETURNING id", name,
                      name + "-" + Uuid::New().String(), status);
}

struct AssetSpec {
  Uuid tenant{};
  std::string name = "asset";
  std::optional<int64_t> size{};
  std::string type = "stream";
  bool enabled = true;
  std::optional<Uuid> parent{};
  std::optional<Uuid> folder{};
};

// assets is platform-relaxed: the pool may insert for any tenant.
inline Uuid NewAsset(db::Querier& q, const AssetSpec& a) {
  return scalar<Uuid>(
      q,
      "INSERT INTO assets (tenant_id, name, size_bytes, asset_type, enabled, parent_asset_id, folder_id)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
      a.tenant, a.name, a.size, a.type, a.enabled, a.parent, a.folder);
}

inline void NewRendition(db::Querier& q, Uuid tenant, Uuid asset, int64_t bytes) {
  sql(q, "INSERT INTO rendition_outputs (asset_id, tenant_id, name, bytes) VALUES ($1, $2, '720p', $3)", asset, tenant,
      bytes);
}

// A transaction on the pool with no tenant set (the platform path), rolled
// back when it goes out of scope unless committed.
struct PlatformTx {
  db::Tx tx;
  store::Queries q;
  PlatformTx(const store::Store& st, db::Pool& pool) : tx(must(pool.Begin(bg()), "begin")), q(Q(st).WithTx(tx)) {}
};

// Runs fn inside a tenant transaction; its failure fails the test.
template <class F>
void InTenant(const store::Store& st, Uuid tenant, F&& fn) {
  auto s = st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
    fn(q);
    return Ok();
  });
  if (!s) ADD_FAILURE() << "tenant tx: " << s.error().message();
}

// The error that fn's statement gives inside a tenant transaction (which it
// then aborts, so it runs alone).
template <class F>
Error TenantError(const store::Store& st, Uuid tenant, F&& fn) {
  Status s = st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
    auto r = fn(q);
    if (r) return Ok();
    return Fail(r.error());
  });
  if (s) {
    ADD_FAILURE() << "expected an error";
    return Error("unexpected success");
  }
  return s.error();
}

}  // namespace vostrel::qb
