/*
 * Binds arguments, runs a named query on a database handle and decodes the rows into typed
 * results. A family method calls a helper of Family, which casts itself to the Queries object it
 * is a base of and calls the helper of the same name there. That helper unwraps the constant into
 * a Query, and a second overload collects the parameters, runs the SQL and decodes the result. The
 * handle borrows its database and shares its cipher, so copies are cheap, but none may outlive the
 * database object.
 */
#pragma once
// The query handle: every named query is a method of Queries, most of them
// one line over the helpers one/many/exec/execrows and a constant of
// store::q, e.g.
//   Result<Event> EventsQueries::GetEvent(const Context& ctx, Uuid id) const { return one<Event>(ctx, q::GetEvent, id);
//   }
// Each family declares its methods in store/methods/<family>.h as an empty
// base of Queries (see store/family.h); the families are listed below, once
// in the includes and once in the bases.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/family.h"

// The families, one line each (and one line each in the bases of Queries).
#include "store/methods/assets.h"
#include "store/methods/audit.h"
#include "store/methods/billing.h"
#include "store/methods/broker_leases.h"
#include "store/methods/credentials.h"
#include "store/methods/dashboard.h"
#include "store/methods/dmca.h"
#include "store/methods/domains_support.h"
#include "store/methods/events.h"
#include "store/methods/jobs.h"
#include "store/methods/library.h"
#include "store/methods/live.h"
#include "store/methods/locks.h"
#include "store/methods/manual_payments.h"
#include "store/methods/nodes.h"
#include "store/methods/notices.h"
#include "store/methods/payment_events.h"
#include "store/methods/plans.h"
#include "store/methods/platform_ops.h"
#include "store/methods/profiles.h"
#include "store/methods/session.h"
#include "store/methods/storage_migrations.h"
#include "store/methods/storage_nodes.h"
#include "store/methods/store_daily.h"
#include "store/methods/store_files.h"
#include "store/methods/store_reaper.h"
#include "store/methods/tenants_users.h"
#include "store/methods/tracks.h"
#include "store/methods/usage.h"

namespace vostrel::store {

// The helpers declared here hide those of the same name in the bases, which would otherwise be
// ambiguous. Family methods have no such cover: two families declaring the same method name make a
// call on Queries ambiguous.
class Queries : public AssetsQueries,
                public AuditQueries,
                public BillingQueries,
                public BrokerLeasesQueries,
                public CredentialsQueries,
                public DashboardQueries,
                public DmcaQueries,
                public DomainsSupportQueries,
                public EventsQueries,
                public JobsQueries,
                public LibraryQueries,
                public LiveQueries,
                public LocksQueries,
                public ManualPaymentsQueries,
                public NodesQueries,
                public NoticesQueries,
                public PaymentEventsQueries,
                public PlansQueries,
                public PlatformOpsQueries,
                public ProfilesQueries,
                public SessionQueries,
                public StorageMigrationsQueries,
                public StorageNodesQueries,
                public StoreDailyQueries,
                public StoreFilesQueries,
                public StoreReaperQueries,
                public TenantsUsersQueries,
                public TracksQueries,
                public UsageQueries {
 public:
  // Leaves db_ null. Such a handle is a placeholder to assign to; db() and the helpers dereference
  // the pointer.
  Queries() = default;
  // Keeps only the address of db, so the caller keeps that object alive for as long as the handle
  // and its copies are used.
  explicit Queries(DBTX& db, std::shared_ptr<const store::Cipher> cipher = nullptr)
      : db_(&db), cipher_(std::move(cipher)) {}

  // A handle on the transaction; the receiver is left as it is.
  Queries WithTx(db::Tx& tx) const { return Queries(tx, cipher_); }
  // Works like WithTx: the new handle shares the cipher and must not be used once reads is gone.
  Queries WithReads(db::Reads& reads) const { return Queries(reads, cipher_); }
  DBTX& db() const { return *db_; }
  // A borrowed pointer, null if no cipher was given, and valid only while some handle still shares
  // the cipher.
  const store::Cipher* cipher() const { return cipher_.get(); }

  // Secret columns: encrypt on every write, decrypt on every read.
  Result<std::string> EncryptSecret(std::string_view plain) const { return store::EncryptSecret(cipher_.get(), plain); }
  Result<std::string> DecryptSecret(std::string_view stored) const {
    return store::DecryptSecret(cipher_.get(), stored);
  }
  // Decrypts a field in place.
  Status OpenSecret(std::string& field) const {
    // Overwrites the stored form with the plain one, so call it once per field: a second call
    // would try to decrypt plain text.
    VOSTREL_ASSIGN(field, DecryptSecret(field));
    return Ok();
  }

  // ---- helpers, by constant of store::q (the .sql files) or by Query (any text) ----
  template <class T, class... A>
  Result<T> one(const Context& ctx, QueryName<Kind::kOne> q, const A&... args) const {
    // query() turns the constant into a store::Query, so this picks the overload further down and
    // not itself. The Kind in the parameter type makes the compiler refuse, say, an exec constant
    // here; the Query overloads have no such check.
    return one<T>(ctx, q.query(), args...);
  }
  template <class T, class... A>
  Result<std::vector<T>> many(const Context& ctx, QueryName<Kind::kMany> q, const A&... args) const {
    return many<T>(ctx, q.query(), args...);
  }
  template <class... A>
  Status exec(const Context& ctx, QueryName<Kind::kExec> q, const A&... args) const {
    return exec(ctx, q.query(), args...);
  }
  template <class... A>
  Result<int64_t> execrows(const Context& ctx, QueryName<Kind::kExecRows> q, const A&... args) const {
    return execrows(ctx, q.query(), args...);
  }

  template <class T, class... A>
  Result<T> one(const Context& ctx, const store::Query& q, const A&... args) const {
    // Arguments are added left to right, so their order must match the parameters in the SQL. With
    // no arguments the fold does nothing.
    store::Params p;
    (p.Add(args), ...);
    // An argument that could not be encoded stops the call here, before the database is reached.
    VOSTREL_TRY(p.status());
    db::Row row = db_->QueryRow(ctx, q.sql, p.values(), db::Mode::kPrepared);
    // The query's own error comes first; decoding only makes sense once the query has succeeded.
    VOSTREL_TRY(row.Err());
    T out{};
    // The query's name is added to the decoding error, which would not otherwise say which
    // statement it came from.
    if (auto s = store::DecodeRow(row.rows(), out); !s) return Wrap(s.error(), q.name);
    return out;
  }
  template <class T, class... A>
  Result<std::vector<T>> many(const Context& ctx, const store::Query& q, const A&... args) const {
    store::Params p;
    (p.Add(args), ...);
    VOSTREL_TRY(p.status());
    VOSTREL_ASSIGN(db::Rows rows, db_->Query(ctx, q.sql, p.values(), db::Mode::kPrepared));
    std::vector<T> out;
    // Makes room for all rows at once, so the vector does not move its elements while it grows.
    out.reserve(static_cast<size_t>(rows.Count()));
    while (rows.Next()) {
      // Decodes directly into the new element. The reference is used only until the next
      // emplace_back, which could invalidate it.
      T& v = out.emplace_back();
      // One bad row fails the whole call; rows decoded before it are discarded, so a caller never
      // gets a partial list.
      if (auto s = store::DecodeRow(rows, v); !s) return Wrap(s.error(), q.name);
    }
    return out;
  }
  template <class... A>
  Status exec(const Context& ctx, const store::Query& q, const A&... args) const {
    store::Params p;
    (p.Add(args), ...);
    VOSTREL_TRY(p.status());
    // The command tag is dropped; use execrows when the caller must know whether a row was hit.
    VOSTREL_TRY(db_->Exec(ctx, q.sql, p.values(), db::Mode::kPrepared));
    return Ok();
  }
  template <class... A>
  Result<int64_t> execrows(const Context& ctx, const store::Query& q, const A&... args) const {
    store::Params p;
    (p.Add(args), ...);
    VOSTREL_TRY(p.status());
    VOSTREL_ASSIGN(db::CommandTag t, db_->Exec(ctx, q.sql, p.values(), db::Mode::kPrepared));
    // 0 is a success, not an error, so callers that need a match test for it.
    return t.RowsAffected();
  }

 private:
  // Borrowed, never deleted here.
  DBTX* db_ = nullptr;
  // Shared with the handles made by WithTx and WithReads, so the cipher lives until the last of
  // them is gone.
  std::shared_ptr<const store::Cipher> cipher_;
};

// A handle on the pool or any DBTX.
inline Queries New(DBTX& db) { return Queries(db); }

// Casts down in two steps, from Family<F> to F and from F to Queries. It is defined here because
// the second cast needs the complete Queries class. The casts are unchecked: a family object that
// is not part of a Queries gives undefined behaviour.
template <class F>
const Queries& Family<F>::self() const {
  return static_cast<const Queries&>(static_cast<const F&>(*this));
}
template <class F>
template <class T, class... A>
Result<T> Family<F>::one(const Context& ctx, QueryName<Kind::kOne> q, const A&... args) const {
  // T appears only in the return type and cannot be deduced, so it is passed on explicitly.
  return self().template one<T>(ctx, q, args...);
}
template <class F>
template <class T, class... A>
Result<std::vector<T>> Family<F>::many(const Context& ctx, QueryName<Kind::kMany> q, const A&... args) const {
  return self().template many<T>(ctx, q, args...);
}
template <class F>
template <class... A>
Status Family<F>::exec(const Context& ctx, QueryName<Kind::kExec> q, const A&... args) const {
  // Nothing is decoded, so there is no T to name, and the argument types are deduced.
  return self().exec(ctx, q, args...);
}
template <class F>
template <class... A>
Result<int64_t> Family<F>::execrows(const Context& ctx, QueryName<Kind::kExecRows> q, const A&... args) const {
  return self().execrows(ctx, q, args...);
}
template <class F>
Result<std::string> Family<F>::EncryptSecret(std::string_view plain) const {
  return self().EncryptSecret(plain);
}
template <class F>
Result<std::string> Family<F>::DecryptSecret(std::string_view stored) const {
  return self().DecryptSecret(stored);
}
template <class F>
Status Family<F>::OpenSecret(std::string& field) const {
  // Passes the reference through, so the caller's own string is changed.
  return self().OpenSecret(field);
}

}  // namespace vostrel::store
