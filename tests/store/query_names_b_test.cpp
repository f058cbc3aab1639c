// Every named query of these families exists with its kind, and every one of
// them is valid SQL against the migrated schema.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "store/query.h"
#include "support/testdb.h"

namespace vostrel {
namespace {

struct Named {
  std::string name;
  store::Kind kind;
};

std::vector<Named> fixture() {
  const char* src = std::getenv("VOSTREL_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/tests/store/fixtures/query_names_b.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<Named> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name, kind;
    ls >> name >> kind;
    store::Kind k = store::Kind::Exec;
    if (kind == ":one") k = store::Kind::One;
    else if (kind == ":many") k = store::Kind::Many;
    else if (kind == ":exec") k = store::Kind::Exec;
    else if (kind == ":execrows") k = store::Kind::ExecRows;
    else ADD_FAILURE() << "bad kind in fixture: " << line;
    out.push_back({name, k});
  }
  return out;
}

TEST(QueryNamesB, EveryNameExistsWithItsKind) {
  ASSERT_TRUE(store::CheckQueries()) << store::CheckQueries().error().message();
  auto names = fixture();
  EXPECT_EQ(names.size(), 163u);
  std::set<std::string> seen;
  for (const Named& n : names) {
    EXPECT_TRUE(seen.insert(n.name).second) << n.name << " listed twice";
    auto q = store::FindQuery(n.name, n.kind);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_TRUE((*q)->sql.starts_with("-- name: " + n.name + " " + std::string(store::KindName(n.kind)) + "\n"))
        << (*q)->sql.substr(0, 80);
  }
}

TEST(QueryNamesB, EveryQueryPreparesAgainstTheSchema) {
  VOSTREL_TEST_DB(t);
  auto tx = t->Pool()->Begin(Context::Background());
  ASSERT_TRUE(tx) << tx.error().message();
  int i = 0;
  for (const Named& n : fixture()) {
    auto q = store::FindQuery(n.name, n.kind);
    ASSERT_TRUE(q) << q.error().message();
    const std::string stmt = "qb_check_" + std::to_string(i++);
    auto r = tx->Exec(Context::Background(), "PREPARE " + stmt + " AS " + (*q)->sql);
    ASSERT_TRUE(r) << n.name << ": " << r.error().message();
    ASSERT_TRUE(tx->Exec(Context::Background(), "DEALLOCATE " + stmt));
  }
}

}  // namespace
}  // namespace vostrel
