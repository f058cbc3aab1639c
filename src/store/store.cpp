#include "store/store.h"

#include "tenant/tenant.h"

namespace vostrel::store {

Store New(std::shared_ptr<db::Pool> pool) {
  Store s;
  s.pool_ = std::move(pool);
  s.queries = store::Queries(*s.pool_);
  return s;
}

Result<Store> New(std::shared_ptr<db::Pool> pool, const Options& opts) {
  std::shared_ptr<const Cipher> c;
  if (!opts.secret_key.empty()) {
    VOSTREL_ASSIGN(c, Cipher::FromKey(opts.secret_key));
  }
  Store s;
  s.pool_ = std::move(pool);
  s.queries = store::Queries(*s.pool_, std::move(c));
  return s;
}

Status Store::WithTenantTx(const Context& ctx, Uuid tenant, const std::function<Status(store::Queries&)>& fn) const {
  // BEGIN and the tenant setting go out with the callback's first statement,
  // in one round trip.
  auto tx = pool_->Begin(ctx, db::Start::kWithFirstStatement);
  if (!tx) return Wrap(tx.error(), "store: begin tx");
  // From here the Tx's destructor rolls back on every way out, exceptions
  // included; after a commit that is a no-op.
  if (auto s = tenant::DeferRLS(ctx, *tx, tenant); !s) {
    (void)tx->Rollback();  // the earlier error is the one to report; the Tx drops a connection it cannot roll back
    return Wrap(s.error(), "store: set rls");
  }
  store::Queries q = queries.WithTx(*tx);
  Status r = fn(q);
  // A failed set-up step is the error, whatever the callback made of it.
  if (int step = tx->SetupFailed(); step >= 0) {
    (void)tx->Rollback();  // the earlier error is the one to report; the Tx drops a connection it cannot roll back
    return Wrap(tx->SetupError().error(), step == 0 ? "store: begin tx" : "store: set rls");
  }
  if (!r) {
    (void)tx->Rollback();  // the earlier error is the one to report; the Tx drops a connection it cannot roll back
    return r;
  }
  return tx->Commit(ctx);
}

Status Store::WithTenantRead(const Context&, Uuid tenant, const std::function<Status(store::ReadQueries&)>& fn) const {
  db::Reads reads = tenant::ReadsOf(*pool_, tenant);
  store::ReadQueries q(queries.WithReads(reads));
  return fn(q);
}

}  // namespace vostrel::store
