#pragma once
// The query handle: every named query is a method of Queries, most of them
// one line over the helpers one/many/exec/execrows, e.g.
//   Result<Event> Queries::GetEvent(const Context& ctx, Uuid id) const { return one<Event>(ctx, "GetEvent", id); }
// Records live in src/store/models/<family>.h and method declarations in
// src/store/methods/<family>.inc; both are gathered by the build, so each
// family adds files without editing this header.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/pool.h"
#include "store/codec.h"
#include "store/query.h"
#include "store/secret.h"

namespace vostrel::store {

using DBTX = db::Querier;
using db::kNoRows;

}  // namespace vostrel::store

#include "store/all_models.h"  // generated

namespace vostrel::store {

class Queries {
 public:
  Queries() = default;
  explicit Queries(DBTX& db, std::shared_ptr<const store::Cipher> cipher = nullptr)
      : db_(&db), cipher_(std::move(cipher)) {}

  // A handle on the transaction; the receiver is left as it is.
  Queries WithTx(db::Tx& tx) const { return Queries(tx, cipher_); }
  DBTX& db() const { return *db_; }
  const store::Cipher* cipher() const { return cipher_.get(); }

  // Secret columns: encrypt on every write, decrypt on every read.
  Result<std::string> EncryptSecret(std::string_view plain) const { return store::EncryptSecret(cipher_.get(), plain); }
  Result<std::string> DecryptSecret(std::string_view stored) const {
    return store::DecryptSecret(cipher_.get(), stored);
  }
  // Decrypts a field in place.
  Status OpenSecret(std::string& field) const {
    VOSTREL_ASSIGN(field, DecryptSecret(field));
    return Ok();
  }

  // ---- helpers, by name (embedded queries) or by Query (any text) ----
  template <class T, class... A>
  Result<T> one(const Context& ctx, std::string_view name, const A&... args) const {
    VOSTREL_ASSIGN(const store::Query* q, store::FindQuery(name, store::Kind::One));
    return one<T>(ctx, *q, args...);
  }
  template <class T, class... A>
  Result<std::vector<T>> many(const Context& ctx, std::string_view name, const A&... args) const {
    VOSTREL_ASSIGN(const store::Query* q, store::FindQuery(name, store::Kind::Many));
    return many<T>(ctx, *q, args...);
  }
  template <class... A>
  Status exec(const Context& ctx, std::string_view name, const A&... args) const {
    VOSTREL_ASSIGN(const store::Query* q, store::FindQuery(name, store::Kind::Exec));
    return exec(ctx, *q, args...);
  }
  template <class... A>
  Result<int64_t> execrows(const Context& ctx, std::string_view name, const A&... args) const {
    VOSTREL_ASSIGN(const store::Query* q, store::FindQuery(name, store::Kind::ExecRows));
    return execrows(ctx, *q, args...);
  }

  template <class T, class... A>
  Result<T> one(const Context& ctx, const store::Query& q, const A&... args) const {
    store::Params p;
    (p.Add(args), ...);
    VOSTREL_TRY(p.status());
    db::Row row = db_->QueryRow(ctx, q.sql, p.values(), db::Mode::Prepared);
    VOSTREL_TRY(row.Err());
    T out{};
    if (auto s = store::DecodeRow(row.rows(), out); !s) return Wrap(s.error(), q.name);
    return out;
  }
  template <class T, class... A>
  Result<std::vector<T>> many(const Context& ctx, const store::Query& q, const A&... args) const {
    store::Params p;
    (p.Add(args), ...);
    VOSTREL_TRY(p.status());
    VOSTREL_ASSIGN(db::Rows rows, db_->Query(ctx, q.sql, p.values(), db::Mode::Prepared));
    std::vector<T> out;
    out.reserve(static_cast<size_t>(rows.Count()));
    while (rows.Next()) {
      T& v = out.emplace_back();
      if (auto s = store::DecodeRow(rows, v); !s) return Wrap(s.error(), q.name);
    }
    return out;
  }
  template <class... A>
  Status exec(const Context& ctx, const store::Query& q, const A&... args) const {
    store::Params p;
    (p.Add(args), ...);
    VOSTREL_TRY(p.status());
    VOSTREL_TRY(db_->Exec(ctx, q.sql, p.values(), db::Mode::Prepared));
    return Ok();
  }
  template <class... A>
  Result<int64_t> execrows(const Context& ctx, const store::Query& q, const A&... args) const {
    store::Params p;
    (p.Add(args), ...);
    VOSTREL_TRY(p.status());
    VOSTREL_ASSIGN(db::CommandTag t, db_->Exec(ctx, q.sql, p.values(), db::Mode::Prepared));
    return t.RowsAffected();
  }

  // ---- the named queries ----
#include "store/all_methods.inc"  // generated

 private:
  DBTX* db_ = nullptr;
  std::shared_ptr<const store::Cipher> cipher_;
};

// A handle on the pool or any DBTX.
inline Queries New(DBTX& db) { return Queries(db); }

}  // namespace vostrel::store
