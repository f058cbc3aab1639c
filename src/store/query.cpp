/*
 * Serves name lookups from a hash index that is built from AllQueries() on first use and then
 * shared. The build also records whether a name repeats, which CheckQueries reports and FindQuery
 * does not look at.
 */
#include "store/query.h"

#include <unordered_map>

namespace vostrel::store {

namespace {

struct Index {
  // Keys and pointers refer into the AllQueries() array, so that storage has to outlive the index.
  std::unordered_map<std::string_view, const Query*> by_name;
  Status status;
};

const Index& QueryIndex() {
  static const Index* idx = [] {
    auto* x = new Index();  // lives for the program
    for (const Query& q : AllQueries()) {
      // emplace keeps the first query of a name; testing the status keeps the first duplicate's
      // error when more follow.
      if (!x->by_name.emplace(q.name, &q).second && x->status)
        x->status = Fail("store: query " + q.name + " is defined twice");
    }
    return x;
  }();
  return *idx;
}

}  // namespace

Result<const Query*> FindQuery(std::string_view name, Kind kind) {
  const Index& x = QueryIndex();
  auto it = x.by_name.find(name);
  if (it == x.by_name.end()) return Fail("store: unknown query " + std::string(name));
  if (it->second->kind != kind)
    return Fail("store: query " + std::string(name) + " is " + std::string(KindName(it->second->kind)) + ", run as " +
                std::string(KindName(kind)));
  return it->second;
}

Status CheckQueries() { return QueryIndex().status; }

std::vector<std::string> QueryNames() {
  std::vector<std::string> out;
  for (const Query& q : AllQueries()) out.push_back(q.name);
  return out;
}

}  // namespace vostrel::store
