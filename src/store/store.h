#pragma once
// The data store of a program: the pool and the pool-bound query handle
// (platform path), and tenant transactions under row-level security.
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/pool.h"
#include "store/queries.h"
#include "store/reads.h"

namespace vostrel::store {

struct Options {
  // Key of the secret columns (VOSTREL_SECRET_KEY): 32 bytes, unpadded
  // base64url. Empty: secret columns refuse non-empty values.
  std::string secret_key;
};

class Store {
 public:
  Store() = default;

  // The handle on the pool: every platform-path query.
  store::Queries queries;

  db::Pool& Pool() const { return *pool_; }
  const std::shared_ptr<db::Pool>& SharedPool() const { return pool_; }

  // Begins a transaction, sets app.current_tenant for it, runs fn once with a
  // handle on it and commits; rolls back on every error and on exceptions
  // (which keep propagating). fn's error comes back unchanged.
  Status WithTenantTx(const Context& ctx, Uuid tenant, const std::function<Status(store::Queries&)>& fn) const;
  // Runs fn with a handle whose every statement reads as the tenant, in one
  // round trip each (db::Reads): for callbacks that only read, such as a GET's.
  // The handle offers only reads (store/reads.h), and the server refuses a
  // write or a row lock all the same. fn's error comes back unchanged.
  Status WithTenantRead(const Context& ctx, Uuid tenant, const std::function<Status(store::ReadQueries&)>& fn) const;

 private:
  friend Store New(std::shared_ptr<db::Pool> pool);
  friend Result<Store> New(std::shared_ptr<db::Pool> pool, const Options& opts);
  std::shared_ptr<db::Pool> pool_;
};

Store New(std::shared_ptr<db::Pool> pool);
Result<Store> New(std::shared_ptr<db::Pool> pool, const Options& opts);

}  // namespace vostrel::store
