// Every named query of these families exists with its kind, and every one of
// them is valid SQL against the migrated schema.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "store/queries.h"
#include "store/query.h"
#include "support/testdb.h"
#include "wire/json.h"

namespace vostrel {
namespace {

// Checks a fixture list of query names and kinds against the store's query lookup, then has
// PostgreSQL prepare the SQL of each one. Both query tests take their list from fixture(), so a
// query that is not in that file is checked by neither. The last test needs no database: it
// marshals two records and looks at their JSON keys.
struct Named {
  std::string name;
  store::Kind kind;
};

std::vector<Named> fixture() {
  // Without the variable the path is relative to the working directory, so the test must then run
  // from the source root.
  const char* src = std::getenv("VOSTREL_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/tests/store/fixtures/query_names_b.txt";
  std::ifstream in(path);
  // This does not stop the function: an unreadable file gives an empty list, which also fails the
  // size check.
  EXPECT_TRUE(in) << path;
  std::vector<Named> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name, kind;
    ls >> name >> kind;
    store::Kind k = store::Kind::kExec;
    if (kind == ":one") k = store::Kind::kOne;
    else if (kind == ":many") k = store::Kind::kMany;
    else if (kind == ":exec") k = store::Kind::kExec;
    else if (kind == ":execrows") k = store::Kind::kExecRows;
    else ADD_FAILURE() << "bad kind in fixture: " << line;
    out.push_back({name, k});
  }
  return out;
}

TEST(QueryNamesB, EveryNameExistsWithItsKind) {
  ASSERT_TRUE(store::CheckQueries()) << store::CheckQueries().error().message();
  auto names = fixture();
  EXPECT_EQ(names.size(), 179u);
  std::set<std::string> seen;
  for (const Named& n : names) {
    // The size check alone would accept a repeated name standing in the place of a dropped one.
    EXPECT_TRUE(seen.insert(n.name).second) << n.name << " listed twice";
    auto q = store::FindQuery(n.name, n.kind);
    ASSERT_TRUE(q) << q.error().message();
    // The closing newline keeps a kind from matching a longer one that starts the same way, as
    // exec does execrows.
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
    // PREPARE parses and analyses a statement without running it, so writes are checked too. A
    // failure aborts the transaction, hence the ASSERT that stops at the first one.
    auto r = tx->Exec(Context::Background(), "PREPARE " + stmt + " AS " + (*q)->sql);
    ASSERT_TRUE(r) << n.name << ": " << r.error().message();
    ASSERT_TRUE(tx->Exec(Context::Background(), "DEALLOCATE " + stmt));
  }
}

// Records whose keys are not their member names, as JSON.
TEST(RecordKeysB, KeywordColumnAndFlatEmbeddedRequest) {
  store::PlanCatalog plan;
  plan.name = "pro";
  plan.public_ = true;
  std::string js = wire::Marshal(plan);
  EXPECT_NE(js.find("\"public\":true"), std::string::npos) << js;
  EXPECT_EQ(js.find("public_"), std::string::npos) << js;

  store::PaymentRequestWithTenant r;
  r.payment_request.requested_plan = "pro";
  r.tenant_name = "Acme";
  js = wire::Marshal(r);
  // The embedded request is flattened: its id opens the outer object, with no nested object around
  // it.
  EXPECT_TRUE(js.starts_with("{\"id\":")) << js;
  EXPECT_NE(js.find(",\"requested_plan\":\"pro\","), std::string::npos) << js;
  EXPECT_NE(js.find(",\"tenant_name\":\"Acme\",\"tenant_slug\":\"\"}"), std::string::npos) << js;
}

}  // namespace
}  // namespace vostrel
