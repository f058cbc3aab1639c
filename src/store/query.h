#pragma once
// The named queries: .sql texts under src/store/queries, each query starting
// with its header line "-- name: X :kind". The whole text, header included,
// is what goes to the server.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::store {

enum class Kind { One, Many, Exec, ExecRows };
std::string_view KindName(Kind k);

struct Query {
  std::string name;
  Kind kind = Kind::Exec;
  std::string sql;
};

// The queries of one file, in file order.
Result<std::vector<Query>> ParseQueries(std::string_view text, std::string_view file);

// Looks a query up in the embedded set (indexed once, on first use) and
// checks that it is of the kind the caller runs it as.
Result<const Query*> FindQuery(std::string_view name, Kind kind);
// Every embedded file parses and no name repeats.
Status CheckQueries();
std::vector<std::string> QueryNames();

}  // namespace vostrel::store
