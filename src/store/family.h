#pragma once
// The base of every query family. A family (say events) is a class
// EventsQueries : public Family<EventsQueries> in store/methods/events.h that
// declares its methods; class Queries derives from all of them, so callers
// write q.CreateEvent(ctx, {...}). Families hold no state (empty bases cost
// nothing): their methods run on the Queries they are part of, through the
// helpers below, e.g.
//   Result<Event> EventsQueries::GetEvent(const Context& ctx, Uuid id) const { return one<Event>(ctx, q::GetEvent, id);
//   }
// The helpers take the constants of store::q, typed by kind: one() takes only
// a :one query, and so on.
#include <cstdint>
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
#include "store/query_names.h"  // generated
#include "store/secret.h"

namespace vostrel::store {

using DBTX = db::Querier;
using db::kNoRows;

class Queries;

// Defined in store/queries.h, once Queries is complete.
template <class F>
class Family {
 protected:
  // The handle this family is part of (for helpers that take a Queries).
  const Queries& self() const;

  template <class T, class... A>
  Result<T> one(const Context& ctx, QueryName<Kind::kOne> q, const A&... args) const;
  template <class T, class... A>
  Result<std::vector<T>> many(const Context& ctx, QueryName<Kind::kMany> q, const A&... args) const;
  template <class... A>
  Status exec(const Context& ctx, QueryName<Kind::kExec> q, const A&... args) const;
  template <class... A>
  Result<int64_t> execrows(const Context& ctx, QueryName<Kind::kExecRows> q, const A&... args) const;

  Result<std::string> EncryptSecret(std::string_view plain) const;
  Result<std::string> DecryptSecret(std::string_view stored) const;
  Status OpenSecret(std::string& field) const;
};

}  // namespace vostrel::store
