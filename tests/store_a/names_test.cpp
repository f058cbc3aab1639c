// Every query of the fixture list is embedded under its name with its kind,
// and its text starts with the header line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "store/query.h"

namespace vostrel::store_a_names_test {
namespace {

// Returns what it could read even when something is wrong: a missing file gives an empty map and a
// line with an unknown kind is left out, each after a recorded failure. The path starts at
// VOSTREL_SOURCE_DIR, or at the working directory when that is unset.
std::map<std::string, store::Kind> fixture() {
  const char* src = std::getenv("VOSTREL_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/tests/store/fixtures/query_names_a.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  const std::map<std::string, store::Kind> kinds = {{":one", store::Kind::kOne},
                                                    {":many", store::Kind::kMany},
                                                    {":exec", store::Kind::kExec},
                                                    {":execrows", store::Kind::kExecRows}};
  std::map<std::string, store::Kind> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name, kind;
    ls >> name >> kind;
    auto k = kinds.find(kind);
    EXPECT_NE(k, kinds.end()) << line;
    if (k == kinds.end()) continue;
    // emplace keeps the first entry, so a repeated name fails here and keeps its first kind.
    EXPECT_TRUE(out.emplace(name, k->second).second) << "listed twice: " << name;
  }
  return out;
}

TEST(QueryNamesA, EveryListedQueryExistsWithItsKind) {
  ASSERT_TRUE(store::CheckQueries()) << store::CheckQueries().error().message();
  auto want = fixture();
  // The exact count stops an empty or shortened list from passing the loop below; adding or
  // removing a fixture line means changing this number too.
  ASSERT_EQ(want.size(), 195u);
  for (const auto& [name, kind] : want) {
    auto q = store::FindQuery(name, kind);
    // Has to be an ASSERT, because q is dereferenced below.
    ASSERT_TRUE(q) << name << ": " << q.error().message();
    // The closing newline makes the kind match whole: without it, a header ending in :execrows
    // would also satisfy a comparison that stops after :exec.
    std::string head = "-- name: " + name + " " + std::string(store::KindName(kind)) + "\n";
    EXPECT_EQ((*q)->sql.substr(0, head.size()), head) << name;
  }
}

TEST(QueryNamesA, AWrongKindIsRefused) {
  // Run as another kind, a query is refused rather than run the wrong way.
  for (auto [name, wrong] : std::map<std::string, store::Kind>{{"ClaimDueDeliveries", store::Kind::kOne},
                                                               {"ConsumePasswordReset", store::Kind::kExec},
                                                               {"CreateTenant", store::Kind::kMany},
                                                               {"SetJobStatus", store::Kind::kExecRows}}) {
    EXPECT_FALSE(store::FindQuery(name, wrong)) << name;
  }
}

}  // namespace
}  // namespace vostrel::store_a_names_test
