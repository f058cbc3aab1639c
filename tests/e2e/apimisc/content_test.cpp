// Changelogs and About sections through the running API.
#include "e2e/apimisc/api_support.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_apimisc_content_test {

using namespace vostrel;
using namespace vostrel::apitest;

namespace {
// Collects one string field from each entry in list order, so one comparison checks both content
// and order. A missing list reads as null and gives an empty vector; a field that is not a string
// throws.
std::vector<std::string> field_of(const json& list, const std::string& key) {
  std::vector<std::string> out;
  for (auto& x : list) out.push_back(x[key]);
  return out;
}
}  // namespace

// Starts with the input limits, then follows two entries through draft, publishing, withdrawal and
// deletion, comparing the tenant's list with the operator's. The later steps depend on the state
// the earlier ones leave.
TEST(ChangelogsApi, OperatorWritesTenantsReadPublished) {
  APIMISC_SETUP();
  // Changelogs belong to no tenant and the checks below compare whole lists, so entries from
  // elsewhere would break them.
  fx.Admin("DELETE FROM changelogs");
  Uuid op_id;
  std::string op = fx.Operator(op_id);
  auto viewer = fx.User(fx.Tenant("Changelog Co"), "viewer");

  // An empty error means the input is accepted with 201; otherwise it is the exact message
  // expected with 400.
  struct Case {
    json body;
    std::string error;
  };
  // Pairs each limit with the first value beyond it: 40 and 41 characters for the version, 20000
  // and 20001 for the body. A version of blanks is refused like a missing one, since it is trimmed
  // before the check.
  std::vector<Case> cases = {
      {{{"version", std::string(40, 'v')}}, ""},
      {{{"version", std::string(41, 'v')}}, "version required (1-40 chars)"},
      {{{"version", "   "}}, "version required (1-40 chars)"},
      {{{"title", "no version"}}, "version required (1-40 chars)"},
      {{{"version", "1"}, {"body", std::string(20000, 'b')}}, ""},
      {{{"version", "1"}, {"body", std::string(20001, 'b')}}, "body too long"},
      // 20000 characters that JSON writes as six-byte escapes still fit the read limit.
      {{{"version", "1"}, {"body", std::string(20000, '<')}}, ""},
      {{{"version", "1"}, {"title", std::string(500, 't')}}, ""},
  };
  for (auto& c : cases) {
    std::string text = c.body.dump();
    // dump() would write '<' as a single byte, so the escaped form is built by hand: 20000 escapes
    // of six bytes make 120000 bytes on the wire, which decode to a body of exactly the allowed
    // length.
    if (c.body.contains("body") && c.body["body"].get<std::string>()[0] == '<') {
      std::string esc;
      for (int i = 0; i < 20000; ++i) esc += "\\u003c";
      text = "{\"version\":\"1\",\"body\":\"" + esc + "\"}";
    }
    auto r = api.Do("POST", "/v1/platform/changelogs", op, text);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 201) << text.substr(0, 60) << r.raw.substr(0, 200);
    } else {
      EXPECT_EQ(r.status, 400) << text.substr(0, 60);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Removes the four entries accepted above, so that the lists below hold only v1 and v2.
  fx.Admin("DELETE FROM changelogs");

  // Version and title lose their outer blanks, while the body keeps its own, where leading spaces
  // can carry meaning. Without "published" the entry starts as a draft.
  auto v1 =
      api.Post("/v1/platform/changelogs", op, {{"version", "  1.0.0 "}, {"title", " First "}, {"body", " keep  "}});
  ASSERT_EQ(v1.status, 201);
  EXPECT_EQ(v1.body["version"], "1.0.0");
  EXPECT_EQ(v1.body["title"], "First");
  EXPECT_EQ(v1.body["body"], " keep  ");
  EXPECT_EQ(v1.body["published"], false);
  EXPECT_FALSE(v1.body.contains("updated_at"));
  // Published at creation, so tenants see it at once while the older v1 is still hidden.
  auto v2 = api.Post("/v1/platform/changelogs", op, {{"version", "1.1.0"}, {"published", true}});
  std::string id1 = v1.body["id"], id2 = v2.body["id"];

  EXPECT_EQ(field_of(api.Get("/v1/changelogs", viewer.token).body["changelogs"], "version"),
            std::vector<std::string>{"1.1.0"});
  // Publishing the older entry later keeps it below the newer one.
  auto pub = api.Do("PATCH", "/v1/platform/changelogs/" + id1, op,
                    json{{"version", "1.0.0"}, {"title", "First"}, {"published", true}}.dump());
  ASSERT_EQ(pub.status, 200) << pub.raw;
  EXPECT_EQ(pub.body["body"], "");  // the update replaces every field
  EXPECT_EQ(field_of(api.Get("/v1/changelogs", viewer.token).body["changelogs"], "version"),
            (std::vector<std::string>{"1.1.0", "1.0.0"}));
  // The operator's list has the same order, newest created first; it is compared by id here.
  EXPECT_EQ(field_of(api.Get("/v1/platform/changelogs", op).body["changelogs"], "id"),
            (std::vector<std::string>{id2, id1}));
  // Without "published" the entry is withdrawn.
  api.Do("PATCH", "/v1/platform/changelogs/" + id2, op, json{{"version", "1.1.0"}}.dump());
  EXPECT_EQ(field_of(api.Get("/v1/changelogs", viewer.token).body["changelogs"], "version"),
            std::vector<std::string>{"1.0.0"});

  // A well-formed id that matches no row is reported as not found, unlike the malformed id in the
  // next check.
  EXPECT_EQ(
      api.Do("PATCH", "/v1/platform/changelogs/" + Uuid::New().String(), op, json{{"version", "x"}}.dump()).error(),
      "changelog not found");
  // Both the id and the body are broken here; the answer shows that the id is checked first.
  EXPECT_EQ(api.Do("PATCH", "/v1/platform/changelogs/bad-id", op, "{{{").error(), "invalid id");
  EXPECT_EQ(api.Do("POST", "/v1/platform/changelogs", op, "{{{").error(), "invalid body");
  // Compares raw text, which also pins the line feed that ends each JSON answer.
  EXPECT_EQ(api.Do("DELETE", "/v1/platform/changelogs/" + Uuid::New().String(), op).raw,
            "{\"error\":\"changelog not found\"}\n");
  EXPECT_EQ(api.Do("DELETE", "/v1/platform/changelogs/" + id1, op).raw, "{\"status\":\"deleted\"}\n");
  // v1 is deleted and v2 was withdrawn, so nothing is left to show; the list must be an empty
  // array, not null.
  EXPECT_EQ(api.Get("/v1/changelogs", viewer.token).raw, "{\"changelogs\":[]}\n");
  // The audit rows outlive the deleted entry. Filtering by target leaves out v2 and the refused
  // requests, so exactly the three successful writes to v1 remain, in time order.
  EXPECT_EQ(fx.Scalar("SELECT string_agg(action, ',' ORDER BY created_at) FROM platform_audit_events WHERE target = '" +
                      id1 + "'"),
            "platform.changelog.create,platform.changelog.update,platform.changelog.delete");
  EXPECT_EQ(api.Get("/v1/changelogs").status, 401);
  // A valid tenant token on an operator route counts as not signed in: 401, not 403.
  EXPECT_EQ(api.Get("/v1/platform/changelogs", viewer.token).status, 401);
}

// Covers how slugs are derived, how positions are given out and rearranged, and what the active
// switch hides. From the creation of Alpha on, each step builds on the positions left by the one
// before.
TEST(AboutSectionsApi, SlugsPositionsAndSwitches) {
  APIMISC_SETUP();
  fx.Admin("DELETE FROM about_sections");
  Uuid op_id;
  std::string op = fx.Operator(op_id);
  auto member = fx.User(fx.Tenant("About Co"), "member");

  // The slug is compared only for accepted input; refused cases leave it empty.
  struct Case {
    json body;
    std::string slug, error;
  };
  // A slug is lowercased, each run of other characters becomes one hyphen and outer hyphens go:
  // "--My__Slug--" gives "my-slug". A blank slug falls back to the title, but "!!!" counts as
  // given, reduces to nothing and becomes "section". Two cases end as "section" and both are
  // accepted, so slugs may repeat. The "\xc3\x9c" literal is split because the hex escape would
  // otherwise swallow the letters "be" that follow.
  std::vector<Case> cases = {
      {{{"title", "  Getting   Started!  "}}, "getting-started", ""},
      {{{"title", "T"}, {"slug", "--My__Slug--"}}, "my-slug", ""},
      {{{"title", "Title Here"}, {"slug", "!!!"}}, "section", ""},
      {{{"title", "Title Here"}, {"slug", "   "}}, "title-here", ""},
      {{{"title",
         "\xc3\x9c"
         "ber uns"}},
       "ber-uns",
       ""},
      {{{"title", "***"}}, "section", ""},
      {{{"title", std::string(120, 'x')}}, std::string(120, 'x'), ""},
      {{{"title", std::string(121, 'x')}}, "", "title required (1-120 chars)"},
      {{{"title", "   "}}, "", "title required (1-120 chars)"},
      {{{"title", "ok"}, {"body", std::string(20001, 'b')}}, "", "body too long"},
  };
  for (auto& c : cases) {
    auto r = api.Post("/v1/platform/about-sections", op, c.body);
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 201) << c.body.dump() << r.raw;
      EXPECT_EQ(r.body["slug"], c.slug) << c.body.dump();
      // Sections start switched on when "active" is not sent, whereas changelogs start
      // unpublished.
      EXPECT_EQ(r.body["active"], true);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.error(), c.error) << c.body.dump();
    }
  }
  auto first = api.Get("/v1/platform/about-sections", op).body["sections"];
  // Only the outer blanks of a title are removed; the inner run of three stays, although the slug
  // made from it has a single hyphen.
  EXPECT_EQ(first[0]["title"], "Getting   Started!");
  EXPECT_FALSE(first[0].contains("created_at"));
  // Empties the table again so that the positions below start at 0.
  fx.Admin("DELETE FROM about_sections");

  // Creates a section and returns its id with the position the server gave it; the request itself
  // sends no position.
  auto mk = [&](const std::string& title) {
    auto r = api.Post("/v1/platform/about-sections", op, {{"title", title}, {"body", "# " + title}});
    EXPECT_EQ(r.status, 201) << r.raw;
    return std::make_pair(r.body["id"].get<std::string>(), r.body["position"].get<int>());
  };
  auto [a, pa] = mk("Alpha");
  auto [b, pb] = mk("Beta");
  auto [c, pc] = mk("Gamma");
  // A new section takes the number of existing ones as its position: 0, 1, then 2.
  EXPECT_EQ(std::vector<int>({pa, pb, pc}), std::vector<int>({0, 1, 2}));
  // Deleting leaves a gap; the next section takes the count as its position and ties with Gamma.
  EXPECT_EQ(api.Do("DELETE", "/v1/platform/about-sections/" + b, op).raw, "{\"status\":\"deleted\"}\n");
  auto [d, pd] = mk("Delta");
  // After Beta is gone, Alpha (0) and Gamma (2) remain; the count is 2, so Delta gets 2 as well.
  // The next check shows the tie resolved with the older Gamma first.
  EXPECT_EQ(pd, 2);
  EXPECT_EQ(field_of(api.Get("/v1/about", member.token).body["sections"], "title"),
            (std::vector<std::string>{"Alpha", "Gamma", "Delta"}));

  // Reorder: listed ids take their index; others keep their position.
  auto ro = api.Do("PUT", "/v1/platform/about-sections/order", op, json{{"ids", json::array({d, a})}}.dump());
  EXPECT_EQ(ro.raw, "{\"status\":\"reordered\"}\n");
  auto sections = api.Get("/v1/platform/about-sections", op).body["sections"];
  EXPECT_EQ(field_of(sections, "title"), (std::vector<std::string>{"Delta", "Alpha", "Gamma"}));
  EXPECT_EQ(sections[2]["position"], 2);
  // A malformed entry stops the run after the earlier ones were written.
  auto bad = api.Do("PUT", "/v1/platform/about-sections/order", op, json{{"ids", json::array({c, "nope", a})}}.dump());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid id");
  // Gamma went from 2 to 0 although the request was answered with 400. Delta is also at 0 now, and
  // Alpha, which came after the bad entry, still has 1.
  EXPECT_EQ(fx.Scalar("SELECT position FROM about_sections WHERE id = '" + c + "'"), "0");
  EXPECT_EQ(api.Do("PUT", "/v1/platform/about-sections/order", op, "{\"ids\":[]}").raw, "{\"status\":\"reordered\"}\n");

  // Switching off hides a section from tenants only; an empty object switches off.
  auto off = api.Do("PATCH", "/v1/platform/about-sections/" + a + "/active", op, "{}");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.body["active"], false);
  auto visible = field_of(api.Get("/v1/about", member.token).body["sections"], "title");
  EXPECT_EQ(std::count(visible.begin(), visible.end(), "Alpha"), 0);
  // Becomes true only if the operator's list still holds Alpha and shows it as inactive, so a
  // missing row fails as well.
  bool listed = false;
  auto listing = api.Get("/v1/platform/about-sections", op);
  for (auto& s : listing.body["sections"])
    if (s["id"] == a) listed = s["active"] == false;
  EXPECT_TRUE(listed);
  EXPECT_EQ(api.Do("PATCH", "/v1/platform/about-sections/" + a + "/active", op, "{\"active\":true}").body["active"],
            true);

  // An update keeps position and switch; the slug follows the new title.
  auto upd = api.Do("PATCH", "/v1/platform/about-sections/" + d, op, json{{"title", "Delta Two"}}.dump());
  ASSERT_EQ(upd.status, 200);
  EXPECT_EQ(upd.body["slug"], "delta-two");
  EXPECT_EQ(upd.body["body"], "");
  EXPECT_EQ(upd.body["position"], 0);
  // The same body suits both routes: the switch route takes a missing "active" as off, so the
  // unknown id is the only reason to refuse.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/v1/platform/about-sections/" + Uuid::New().String()},
           {"PATCH", "/v1/platform/about-sections/" + Uuid::New().String() + "/active"}}) {
    auto r = api.Do(method, path, op, json{{"title", "x"}}.dump());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), "section not found");
  }
  // Id and body are both broken; the id is reported. With a valid id the same text gives "invalid
  // body".
  EXPECT_EQ(api.Do("PATCH", "/v1/platform/about-sections/zzz", op, "[").error(), "invalid id");
  EXPECT_EQ(api.Do("PATCH", "/v1/platform/about-sections/" + a, op, "[").error(), "invalid body");
  // Three reorder requests were sent above and two of them left an audit row. The count has no
  // target filter, so any further reorder in this database would change it.
  EXPECT_EQ(fx.Scalar("SELECT count(*) FROM platform_audit_events WHERE action = 'platform.about.reorder'"), "2");
  EXPECT_EQ(api.Get("/v1/about").status, 401);
}

}  // namespace e2e_apimisc_content_test
