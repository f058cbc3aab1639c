// The embed check that playback routes make, on a real tenant row.
#include "api/tenant/embedaccess.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "store/store.h"
#include "support/testdb.h"

using namespace vostrel;
using namespace vostrel::api;

namespace {
// Builds the GET request a case needs. An empty argument leaves its header out altogether instead
// of sending it blank, which is how a row describes a browser that sent neither Origin nor
// Referer.
http::Request req(const std::string& host, const std::string& origin, const std::string& referer) {
  http::Request::Init in;
  in.method = "GET";
  in.target = "/v1/play/x";
  if (!host.empty()) in.header.Set("Host", host);
  if (!origin.empty()) in.header.Set("Origin", origin);
  if (!referer.empty()) in.header.Set("Referer", referer);
  return *http::Request::FromInit(std::move(in));
}
}  // namespace

TEST(EmbedRequestBlocked, FollowsTheTenantsStoredSettings) {
  VOSTREL_TEST_DB(db);
  store::Store st = db->Store();
  auto t =
      st.queries.CreateTenant(Context::Background(), {"Embedder", "embedder-" + Uuid::New().String().substr(0, 8)});
  ASSERT_TRUE(t.has_value());
  // ASSERT_TRUE needs a function returning void, so this lambda must not return a value.
  auto set = [&](bool on, const std::string& list) {
    ASSERT_TRUE(st.queries.SetEmbedAccess(Context::Background(), {t->id, on, list}).has_value());
  };
  struct Case {
    bool on;
    std::string list, origin, referer, want;
  };
  // List entries match as bare host names on a dot boundary: partner.com admits cdn.partner.com
  // but not notpartner.com. A wildcard, a port or a space inside an entry makes it match nothing
  // here.
  std::vector<Case> cases = {
      {false, "", "https://other.site", "", "embedding_disabled"},
      {false, "", "", "", ""},                                      // neither header
      {false, "", "https://api.vostrel.test", "", ""},              // the API's own pages
      {false, "", "", "http://API.vostrel.test:9000/watch/1", ""},  // own host, port ignored
      {true, "", "https://anyone.example", "", ""},                 // empty list: everyone
      {true, "partner.com", "https://partner.com", "", ""},
      {true, "partner.com", "https://cdn.partner.com:8443", "", ""},  // subdomains, port removed
      {true, "partner.com", "https://notpartner.com", "", "domain_not_allowed"},
      {true, "partner.com", "", "https://evil.org/page", "domain_not_allowed"},
      {true, "*.partner.com", "https://cdn.partner.com", "", "domain_not_allowed"},
      {true, "partner.com:443", "https://partner.com", "", "domain_not_allowed"},
      {true, "a.com b.com", "https://a.com", "", "domain_not_allowed"},
  };
  // The rows share one tenant, so each must store its own settings before it asks.
  for (auto& c : cases) {
    set(c.on, c.list);
    auto r = req("api.vostrel.test:9000", c.origin, c.referer);
    EXPECT_EQ(EmbedRequestBlocked(&st, r, t->id), c.want) << c.list << " " << c.origin << c.referer;
  }
  // A tenant whose settings cannot be read is not blocked.
  set(false, "");
  // With embedding off, this origin gives embedding_disabled for the real tenant, as in the first
  // row. The empty answers below therefore come from the unknown id and the null store.
  auto r = req("api.vostrel.test", "https://other.site", "");
  EXPECT_EQ(EmbedRequestBlocked(&st, r, Uuid::New()), "");
  EXPECT_EQ(EmbedRequestBlocked(nullptr, r, t->id), "");
}
