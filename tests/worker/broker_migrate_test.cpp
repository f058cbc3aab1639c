// Storage-migration copies of a broker-mode worker against a fake broker,
// the two nodes being local folders: what it copies, what it posts, and
// that it never deletes or reports a refused completion as a failure.
#include "worker/broker_migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/uuid.h"
#include "logging/logging.h"
#include "storage/backend.h"
#include "testproc/tinyserver.h"
#include "worker/broker.h"

// Own namespace: the file shares a unity batch with other suites.
namespace worker_broker_migrate_test {

using namespace vostrel;
using json = nlohmann::json;

namespace {
Context bg() { return Context::Background(); }

// The body is parsed on arrival. One that is empty or not JSON is stored as a discarded value, so
// the handler does not throw.
struct Seen {
  std::string target;
  json body;
};

// Records each request before choosing its answer, so calls to paths without an answer appear in
// the sequence too. Answers may be replaced between runs and apply from the next request on.
struct FakeBroker {
  FakeBroker()
      : srv([this](const std::string& target, const std::string& raw) {
          std::lock_guard lk(mu);
          auto p = raw.find("\r\n\r\n");
          seen.push_back({target, json::parse(raw.substr(p + 4), nullptr, false)});
          auto it = answers.find(target);
          if (it == answers.end()) return testproc::HttpAnswer(404, R"({"error":"no route"})");
          return testproc::HttpAnswer(it->second.first, it->second.second);
        }) {}
  // Empties the list as it returns it; a later call sees only newer requests.
  std::vector<Seen> take() {
    std::lock_guard lk(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<Seen> seen;
  // Declared last so that the server starts after the members its handler uses exist, and is gone
  // before they are.
  testproc::TinyServer srv;
};

logging::Logger quiet() {
  return logging::Logger(logging::Level::kError, logging::Format::kText, logging::FileOutput(stderr));
}

// A failed assertion here leaves only this helper, not the calling test; the test is marked failed
// but continues.
void put(storage::Backend& b, const std::string& key, const std::string& data) {
  storage::StringReader r(data);
  ASSERT_TRUE(b.Put(bg(), key, r, static_cast<int64_t>(data.size()), ""));
}

// A node whose every call fails.
class Broken : public storage::Backend {
 public:
  Status Delete(const Context&, std::string_view) override { return Fail("disk gone"); }
  Result<storage::ReaderPtr> Get(const Context&, std::string_view) override { return Fail("disk gone"); }
  Result<storage::ReaderPtr> GetRange(const Context&, std::string_view, int64_t, int64_t) override {
    return Fail("disk gone");
  }
  Result<std::vector<std::string>> List(const Context&, std::string_view) override { return Fail("disk gone"); }
  Result<std::string> PresignGet(const Context&, std::string_view, std::chrono::seconds) override {
    return Fail("disk gone");
  }
  Status Put(const Context&, std::string_view, storage::Reader&, int64_t, std::string_view) override {
    return Fail("disk gone");
  }
  Result<storage::ObjectInfo> Stat(const Context&, std::string_view) override { return Fail("disk gone"); }
};

// Two storage nodes as sibling folders under a root with a fresh UUID, so parallel or repeated
// runs do not see each other's objects. The destructor removes both with the root.
struct Nodes {
  Nodes() {
    root = (std::filesystem::temp_directory_path() / ("vostrel-bmig-" + Uuid::New().String())).string();
    src = *storage::NewLocal(root + "/src");
    dst = *storage::NewLocal(root + "/dst");
  }
  ~Nodes() { std::filesystem::remove_all(root); }
  // The claim's URLs name the folders; the tokens must come through.
  worker::MigrationCopier::OpenStorage open() {
    // The returned function keeps a pointer to this object, so the nodes must be declared before
    // the copier that uses it. Each attempt is noted before the URL is matched, so a refused one
    // is recorded as well.
    return [this](const std::string& url, const std::string& token) -> Result<storage::BackendPtr> {
      opened.push_back(url + " " + token);
      if (url == "http://src") return src;
      if (url == "http://dst") return dst;
      // Opening succeeds and only later calls fail, which moves the error from building the client
      // to the copy itself.
      if (url == "http://broken") return storage::BackendPtr(std::make_shared<Broken>());
      return Fail("no such node");
    };
  }
  std::string root;
  storage::BackendPtr src, dst;
  std::vector<std::string> opened;
};

// Ends in a slash, so object names are appended to it directly.
const std::string kPrefix = "t/T/assets/A/";
// Source and destination get different tokens, so a mix-up between the two would show in the
// recorded opens. Only the destination URL varies between cases.
std::string claim(const std::string& dst_url = "http://dst") {
  return json{{"migration_id", "M1"},    {"asset_id", "A"},     {"tenant_id", "T"},   {"prefix", kPrefix},
              {"src_url", "http://src"}, {"src_token", "rtok"}, {"dst_url", dst_url}, {"dst_token", "rwdtok"}}
      .dump();
}

std::vector<std::string> targets(const std::vector<Seen>& s) {
  std::vector<std::string> out;
  for (auto& x : s) out.push_back(x.target);
  return out;
}
}  // namespace

// The source holds three objects, one of them already at the destination, which also has one the
// source lacks. A run must copy the two missing ones and still report three.
TEST(BrokerMigrate, CopiesMissingObjectsCountsEveryOneAndCompletes) {
  FakeBroker fb;
  Nodes n;
  fb.answers["/v1/broker/migrate/claim"] = {200, claim()};
  // A failing progress call must not stop the copy: all three posts and the completion are still
  // expected.
  fb.answers["/v1/broker/migrate/M1/progress"] = {500, R"({"error":"ignored"})"};
  fb.answers["/v1/broker/migrate/M1/complete"] = {200, R"({"status":"completed"})"};
  put(*n.src, kPrefix + "source.mp4", "source");
  put(*n.src, kPrefix + "hls/a.m4s", "aaaa");
  put(*n.src, kPrefix + "hls/b.m4s", "bb");
  put(*n.dst, kPrefix + "hls/a.m4s", "aaaa");      // already there: skipped, still counted
  put(*n.dst, kPrefix + "thumbs/extra.jpg", "x");  // extra objects do not fail the check
  worker::BrokerClient client(fb.srv.base(), "vwk_t", worker::BrokerIdentity{});
  worker::MigrationCopier copier(quiet(), &client, n.open());
  // The result has two layers: an error when the claim itself fails, otherwise a flag that is
  // false when there was nothing to claim.
  auto ran = copier.RunOnce(bg());
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(*ran);

  auto seen = fb.take();
  EXPECT_EQ(targets(seen), (std::vector<std::string>{"/v1/broker/migrate/claim", "/v1/broker/migrate/M1/progress",
                                                     "/v1/broker/migrate/M1/progress", "/v1/broker/migrate/M1/progress",
                                                     "/v1/broker/migrate/M1/complete"}));
  // The count rises by one per source object, copied or skipped, and is posted each time: 1, 2, 3.
  // The extra destination object does not enter into it.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(seen[i].body, json({{"files_done", i}}));
  // The completion carries no totals, just an empty object.
  EXPECT_EQ(seen[4].body, json::object());
  // The source is opened before the destination, each once and with its own token.
  EXPECT_EQ(n.opened, (std::vector<std::string>{"http://src rtok", "http://dst rwdtok"}));
  auto got = n.dst->Get(bg(), kPrefix + "hls/b.m4s");
  ASSERT_TRUE(got);
  EXPECT_EQ(*storage::ReadAll(**got), "bb");
  (void)(*got)->Close();  // a read body has nothing left to report
  // Nothing is deleted on either side.
  EXPECT_EQ(n.src->List(bg(), kPrefix)->size(), 3u);
  // The three source keys plus the extra thumbnail, which must survive the migration.
  EXPECT_EQ(n.dst->List(bg(), kPrefix)->size(), 4u);
}

TEST(BrokerMigrate, FailuresAreReportedButARefusedCompletionIsOnlyLogged) {
  // One row per outcome. The wanted paths are compared in full, so a row without a fail path also
  // proves that no failure was reported. An empty fail_prefix skips the check of the error text.
  struct Case {
    const char* name;
    std::string claim;
    bool source;  // the source holds its object
    int complete_status;
    std::vector<std::string> want;
    std::string fail_prefix;
  } cases[] = {
      {"the destination client cannot be built",
       claim("http://nowhere"),
       true,
       200,
       {"/v1/broker/migrate/claim", "/v1/broker/migrate/M1/fail"},
       "scoped dst client: no such node"},
      {"a destination that takes no writes",
       claim("http://broken"),
       true,
       200,
       {"/v1/broker/migrate/claim", "/v1/broker/migrate/M1/fail"},
       "copy: storagemigrate: put t/T/assets/A/source.mp4"},
      {"an empty source copies nothing and completes",
       claim(),
       false,
       200,
       {"/v1/broker/migrate/claim", "/v1/broker/migrate/M1/complete"},
       ""},
      {"the broker's re-verification refuses",
       claim(),
       true,
       422,
       {"/v1/broker/migrate/claim", "/v1/broker/migrate/M1/progress", "/v1/broker/migrate/M1/complete"},
       ""},
  };
  // Broker and nodes are built anew for each row, so no object or recorded request carries over.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker fb;
    Nodes n;
    fb.answers["/v1/broker/migrate/claim"] = {200, c.claim};
    fb.answers["/v1/broker/migrate/M1/progress"] = {200, R"({"status":"ok"})"};
    // The body is the same in every row and only the status differs: with 200 the completion
    // stands, with 422 it is refused, and neither may lead to a failure report.
    fb.answers["/v1/broker/migrate/M1/complete"] = {c.complete_status, R"({"error":"re-verify failed"})"};
    fb.answers["/v1/broker/migrate/M1/fail"] = {200, R"({"status":"failed"})"};
    // The row without a source object expects no progress call at all, as progress is posted per
    // object.
    if (c.source) put(*n.src, kPrefix + "source.mp4", "s");
    worker::BrokerClient client(fb.srv.base(), "vwk_t", worker::BrokerIdentity{});
    worker::MigrationCopier copier(quiet(), &client, n.open());
    // Checks only that the claim was handled without an error. A copy that fails is reported to
    // the broker and does not turn into an error of RunOnce.
    ASSERT_TRUE(copier.RunOnce(bg()));
    auto seen = fb.take();
    EXPECT_EQ(targets(seen), c.want);
    if (!c.fail_prefix.empty()) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix and leaves the rest of the message open. In these rows the last request is the
      // failure report.
      EXPECT_EQ(seen.back().body["error"].get<std::string>().rfind(c.fail_prefix, 0), 0u) << seen.back().body;
    }
  }
}

// Three answers to a claim that give no migration to work on. No storage opener is passed, because
// none of them gets as far as opening a node.
TEST(BrokerMigrate, ClaimAnswers) {
  FakeBroker fb;
  worker::BrokerClient client(fb.srv.base(), "vwk_t", worker::BrokerIdentity{});
  worker::MigrationCopier copier(quiet(), &client);
  fb.answers["/v1/broker/migrate/claim"] = {204, ""};
  auto none = copier.RunOnce(bg());
  // The first check is that there is no error, the next that the value is false: an empty queue is
  // a normal answer, not a failure.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The padding around the body must be gone from the error message.
  fb.answers["/v1/broker/migrate/claim"] = {503, "  {\"error\":\"claim failed\"}\n"};
  auto bad = copier.RunOnce(bg());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "migrate claim status 503: {\"error\":\"claim failed\"}");
  // A 200 whose body does not parse is an error of the claim. Only the start of the message is
  // compared, as the rest is the parser's wording.
  fb.answers["/v1/broker/migrate/claim"] = {200, "not json"};
  auto junk = copier.RunOnce(bg());
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message().rfind("decode migrate claim: ", 0), 0u) << junk.error().message();
}

}  // namespace worker_broker_migrate_test
