#pragma once
// The named queries: .sql texts under src/store/queries, each query starting
// with its header line "-- name: X :kind". The whole text, header included,
// is what goes to the server. The build turns the files into one constant per
// query (store/query_names.h, namespace store::q), typed by its kind, so a
// misspelt name or a query run as the wrong kind does not compile.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::store {

enum class Kind { kOne, kMany, kExec, kExecRows };
std::string_view KindName(Kind k);

struct Query {
  std::string name;
  Kind kind = Kind::kExec;
  std::string sql;
};

// Every query of the .sql files, in the order of the generated constants
// (defined by the generated query_names.cpp, built once on first use).
std::span<const Query> AllQueries();

// A query of the .sql files, as store::q names it: q::CreateAsset is a
// QueryName<Kind::One>, and only the helper of that kind takes it.
template <Kind K>
struct QueryName {
  static constexpr Kind kInd = K;
  std::string_view name;
  uint32_t index;  // into AllQueries()
  const Query& query() const { return AllQueries()[index]; }
};

// The queries of one file, in file order.
Result<std::vector<Query>> ParseQueries(std::string_view text, std::string_view file);

// Looks a query up by its name (tests and tools; the query methods use the
// constants) and checks that it is of the kind the caller runs it as.
Result<const Query*> FindQuery(std::string_view name, Kind kind);
// No name repeats (the build also refuses a repeated name).
Status CheckQueries();
std::vector<std::string> QueryNames();

}  // namespace vostrel::store
