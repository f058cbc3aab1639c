// The file store's public routes through the real server: the gated
// download (limiter before any password check, the password never logged,
// previews not counted), the landing page, unlock, challenge and reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "filestore/gate.h"
#include "store/queries.h"
#include "store/store.h"
#include "store_support.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_files_store_pages_test {

using namespace store_api_test;
using namespace vostrel;

namespace {

// Reads the counter from the database instead of a reply, so the check does not depend on the
// routes under test. A failed lookup gives -1, which no test can mistake for a count of 0.
int64_t downloads(const std::string& id) {
  auto f = api()->st.queries.GetStoreFile(Context::Background(), Uuid::Parse(id).value());
  return f ? f->download_count : -1;
}
// The body replaces the file's settings, so a field left out does not keep its old value, except
// for the password as null. A failed ASSERT leaves only this helper, and the calling test goes on.
void share(const Tenant& t, const std::string& id, const std::string& body) {
  auto r = call({"PUT", "/v1/store/files/" + id + "/share", t.member, body, {}});
  ASSERT_EQ(r.status, 200) << r.body;
}
// Each caller its own address (the server trusts X-Forwarded-For from loopback).
std::pair<std::string, std::string> from(const std::string& ip) { return {"X-Forwarded-For", ip}; }
// Gets a download token through the link route, as the viewer. The token is bound to the address
// in ip, so later requests must forward the same one. Everything after "dt=" is taken, which needs
// the token to be the last parameter of the link.
std::string dt(const Tenant& t, const std::string& id, const std::string& ip) {
  auto r = call({"GET", "/v1/store/files/" + id + "/download-url", t.viewer, "", {from(ip)}});
  EXPECT_EQ(r.status, 200) << r.body;
  std::string url = r.str("url");
  return url.substr(url.find("dt=") + 3);
}

}  // namespace

// One token and one address serve the first file throughout, so its requests form a single session
// whose bytes add up. The counter is read after each step to show which request moved it.
TEST(StorePages, DownloadGatesRangesAndCounting) {
  STORE_API(a);
  auto t = newTenant();
  std::string id = upload(t, "data.bin", "application/octet-stream", "0123456789");
  std::string base = "/v1/store/dl/" + id;
  // Hotlinking is off: browsers go to the landing page, others are told why.
  auto html = call({"GET", base, "", "", {{"Accept", "text/html"}, from("10.1.0.1")}});
  EXPECT_EQ(html.status, 302);
  EXPECT_EQ(html.headers.Get("Location"), "/f/" + id + "?reason=hotlink");
  EXPECT_EQ(call({"GET", base, "", "", {from("10.1.0.1")}}).body, "{\"error\":\"landing_required\"}\n");

  std::string tok = dt(t, id, "10.1.0.1");
  EXPECT_EQ(call({"GET", base + "?dt=" + tok, "", "", {from("10.1.0.2")}}).status, 403) << "bound to its address";
  // HEAD passes the same gates with the same token and reports the full size of ten bytes without
  // sending them.
  auto head = call({"HEAD", base + "?dt=" + tok, "", "", {from("10.1.0.1")}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "10");
  EXPECT_EQ(downloads(id), 0) << "HEAD counts nothing";
  // An open range ends at the last byte: bytes=5- of ten bytes is offsets 5 to 9, five bytes.
  auto part = call({"GET", base + "?dt=" + tok, "", "", {{"Range", "bytes=5-"}, from("10.1.0.1")}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "56789");
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 5-9/10");
  EXPECT_EQ(downloads(id), 1) << "half of the file, more than a tenth: a download";
  // Offsets end at 9, so a range starting at 10 holds nothing. The refusal still tells the size,
  // after a star in place of the range.
  auto bad = call({"GET", base + "?dt=" + tok, "", "", {{"Range", "bytes=10-"}, from("10.1.0.1")}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.headers.Get("Content-Range"), "bytes */10");
  auto whole = call({"GET", base + "?dt=" + tok, "", "", {from("10.1.0.1")}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "attachment; filename=\"data.bin\"");
  EXPECT_EQ(downloads(id), 1) << "the same session: one and a half files' worth is one download";

  // An image's preview on its landing page is a view, not a download.
  std::string img = upload(t, "pic.png", "image/png", "\x89PNG fake");
  std::string itok = dt(t, img, "10.1.0.1");
  EXPECT_EQ(call({"GET", "/v1/store/dl/" + img + "?dt=" + itok + "&preview=1", "", "", {from("10.1.0.1")}}).status,
            200);
  EXPECT_EQ(downloads(img), 0);
  // The same token without preview=1 is counted, so the preview before it neither counted nor used
  // up the session's count.
  EXPECT_EQ(call({"GET", "/v1/store/dl/" + img + "?dt=" + itok, "", "", {from("10.1.0.1")}}).status, 200);
  EXPECT_EQ(downloads(img), 1);
}

// bytes=0-10 then bytes=11- fetched a gated file whole and counted nothing,
// so the download limit and the abuse challenge never fired.
TEST(StorePages, RangesCannotSkipTheCountOrTheLimit) {
  STORE_API(a);
  auto t = newTenant();
  std::string body(1000, 'x');
  // A repeating alphabet instead of one letter makes a wrong offset visible when the pieces are
  // compared. A tenth of these 1000 bytes, the share that makes a download, is 100.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  std::string id = upload(t, "big.bin", "application/octet-stream", body);
  std::string base = "/v1/store/dl/" + id;
  auto get = [&](const std::string& tok, const std::string& ip, const std::string& range) {
    std::vector<std::pair<std::string, std::string>> hd{from(ip)};
    if (!range.empty()) hd.push_back({"Range", range});
    return call({"GET", base + "?dt=" + tok, "", "", hd});
  };
  // Each session below gets its own address and token, so bytes served to one are not added to
  // another.
  std::string a1 = dt(t, id, "10.5.0.1");
  auto first = get(a1, "10.5.0.1", "bytes=0-10");
  ASSERT_EQ(first.status, 206);
  EXPECT_EQ(first.body, body.substr(0, 11));
  EXPECT_EQ(downloads(id), 0) << "eleven bytes are no download yet";
  // Bytes 11 to 999 are 989 more, which brings the session to 11 + 989 = 1000.
  auto rest = get(a1, "10.5.0.1", "bytes=11-");
  ASSERT_EQ(rest.status, 206);
  EXPECT_EQ(first.body + rest.body, body);
  EXPECT_EQ(downloads(id), 1) << "the whole file in two ranges counts once";
  // The session has now been sent 1500 bytes of a 1000-byte file.
  EXPECT_EQ(get(a1, "10.5.0.1", "bytes=0-499").status, 206);
  EXPECT_EQ(downloads(id), 1) << "half as much again is still the first file's worth";

  // The limit holds against ranges, and lets the download that reached it finish.
  share(t, id, R"({"max_downloads":2})");
  // The count stands at 1 and the limit is 2, so one download is left. The first 200 bytes are
  // more than the tenth and take it, which brings the file to its limit in the middle of this
  // session.
  std::string b1 = dt(t, id, "10.5.0.2");
  EXPECT_EQ(get(b1, "10.5.0.2", "bytes=0-199").status, 206);
  EXPECT_EQ(downloads(id), 2);
  // The limit is reached, but this session is already counted, so its other 800 bytes are served.
  // Refusing them would leave the visitor with a broken file.
  auto b_rest = get(b1, "10.5.0.2", "bytes=200-");
  EXPECT_EQ(b_rest.status, 206) << "the rest of a counted download: " << b_rest.body;
  EXPECT_EQ(downloads(id), 2);
  EXPECT_EQ(get(b1, "10.5.0.2", "bytes=0-0").body, "{\"error\":\"download limit reached\"}\n")
      << "that download is whole: the session owes nothing more";
  // A new session is refused at its first request, though eleven bytes would not count as a
  // download: the limit is checked before serving, not when the count moves. The link route still
  // issues the token.
  EXPECT_EQ(get(dt(t, id, "10.5.0.3"), "10.5.0.3", "bytes=0-10").status, 410);
  EXPECT_EQ(downloads(id), 2);
  // Its landing page says so instead of offering a button that fails.
  auto page = call({"GET", "/f/" + id, "", "", {from("10.5.0.3")}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("This file has reached its download limit and can no longer be downloaded."),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("id=\"dl\""), std::string::npos) << page.body;

  // Several ranges go as multipart/byteranges; an unknown unit or a malformed set gets the whole file.
  std::string other = upload(t, "ten.bin", "application/octet-stream", "0123456789");
  std::string o1 = dt(t, other, "10.5.0.4");
  const std::string odl = "/v1/store/dl/" + other + "?dt=" + o1;
  // Two ranges of two bytes each. A new file is used because the first one is at its limit.
  auto multi = call({"GET", odl, "", "", {from("10.5.0.4"), {"Range", "bytes=0-1,5-6"}}});
  ASSERT_EQ(multi.status, 206);
  std::string ct = multi.headers.Get("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
  // The server picks the boundary, so it is read from the header and put into the expected body.
  std::string bd = ct.substr(ct.find('=') + 1);
  const std::string part_type = "\r\nContent-Type: application/octet-stream\r\n\r\n";
  // Each part repeats the file's type and carries its own Content-Range with the full size, and
  // the last boundary ends in two more dashes. The whole body is compared, because a client splits
  // the parts by these exact bytes.
  EXPECT_EQ(multi.body, "--" + bd + "\r\nContent-Range: bytes 0-1/10" + part_type + "01" + "\r\n--" + bd +
                            "\r\nContent-Range: bytes 5-6/10" + part_type + "56" + "\r\n--" + bd + "--\r\n");
  // The length covers the boundaries and part headers too, not just the four bytes of the file.
  EXPECT_EQ(multi.headers.Get("Content-Length"), std::to_string(multi.body.size()));
  // Neither header can be understood, so it is ignored. That differs from bytes=10- on a ten-byte
  // file, which is well formed but out of reach and gets 416.
  for (const char* h : {"items=0-5", "bytes=abc"}) {
    auto whole = call({"GET", odl, "", "", {from("10.5.0.4"), {"Range", h}}});
    EXPECT_EQ(whole.status, 200) << h;
    EXPECT_EQ(whole.body, "0123456789") << h;
  }
}

TEST(StorePages, PasswordGuessesMeetTheLimiterFirstAndAreNeverLogged) {
  STORE_API(a);
  auto t = newTenant();
  std::string id = upload(t, "secret.txt", "text/plain", "classified");
  // This has to come before the database update below: a PUT replaces hotlink_enabled, and one
  // that turns it on is refused under the free plan. With hotlinking on, requests without a token
  // get as far as the password check.
  share(t, id, R"({"hotlink_enabled":false,"password":"right horse battery"})");
  // Hotlinking takes a plan that allows it.
  ASSERT_TRUE(a->db->Admin("UPDATE store_files SET hotlink_enabled = true WHERE asset_id = '" + id + "'"));
  std::string base = "/v1/store/dl/" + id;
  // Each of these first requests has its own address, so none of them draws on the bucket that is
  // drained later.
  EXPECT_EQ(call({"GET", base + "?pw=wrong-guess-xyz", "", "", {from("10.2.0.1")}}).body,
            "{\"error\":\"password required\"}\n");
  auto ok = call({"GET", base + "?pw=right%20horse%20battery", "", "", {from("10.2.0.2")}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "classified");
  EXPECT_EQ(call({"GET", base, "", "", {{"X-Store-Password", "right horse battery"}, from("10.2.0.3")}}).status, 200);
  // One address drains its bucket (a burst of 30, then 10 a second) with
  // attempts that carry no password and cost no hashing; right after the
  // first refusal even the right password is refused, before it is looked
  // at. A slow machine may refill a token in between, so a few rounds.
  bool refused_right = false;
  // One refusal of the right password is enough to end the rounds.
  for (int round = 0; round < 5 && !refused_right; ++round) {
    Resp r;
    for (int i = 0; i < 200; ++i) {
      r = call({"GET", base, "", "", {from("10.2.0.9")}});
      if (r.status == 429) break;
      // Until the bucket is empty, the answer has to be the password gate's 401. Any other status
      // would mean the loop is not draining what it should.
      ASSERT_EQ(r.status, 401) << r.body;
    }
    ASSERT_EQ(r.status, 429);
    EXPECT_EQ(r.headers.Get("Retry-After"), "1");
    // At ten a second a token is back within 100 ms. If this request takes longer than that, the
    // right password gets through and the next round drains the bucket again.
    refused_right = call({"GET", base + "?pw=right%20horse%20battery", "", "", {from("10.2.0.9")}}).status == 429;
  }
  EXPECT_TRUE(refused_right);
  // Both passwords were sent in query strings, where a log of request URLs would show them. The
  // second is searched by one word, so it is found whether its spaces were logged as %20 or
  // decoded.
  std::string log = readLog();
  EXPECT_EQ(log.find("wrong-guess-xyz"), std::string::npos);
  EXPECT_EQ(log.find("horse"), std::string::npos);
}

TEST(StorePages, LandingPageUnlockAndHostileNames) {
  STORE_API(a);
  auto t = newTenant();
  // The name decodes to <script>alert(1)</script>.txt, slash included.
  std::string id = upload(t, "%3Cscript%3Ealert(1)%3C%2Fscript%3E.txt", "text/plain", "hello");
  auto page = call({"GET", "/f/" + id, "", "", {from("10.3.0.1")}});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(page.headers.Get("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  // The escaped name must be there as well: the check above would also pass if the page left the
  // name out.
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;.txt"), std::string::npos);
  EXPECT_NE(page.body.find("?dt="), std::string::npos) << "hotlinking off: a landing token in the link";
  // One view per address and hour.
  call({"GET", "/f/" + id, "", "", {from("10.3.0.1")}});
  call({"GET", "/f/" + id, "", "", {from("10.3.0.2")}});
  // Three page loads from two addresses make two views. The count is read before the loads below,
  // which come from other addresses and would add to it.
  EXPECT_EQ(a->st.queries.GetStoreFile(Context::Background(), Uuid::Parse(id).value())->view_count, 2);
  EXPECT_NE(call({"GET", "/f/" + id + "?reason=hotlink", "", "", {}})
                .body.find("Direct downloads aren&#39;t allowed for this file - use the button below."),
            std::string::npos);
  EXPECT_EQ(call({"GET", "/f/not-a-slug", "", "", {}}).status, 404);

  share(t, id, R"({"password":"pw-1"})");
  // The password goes into the form body as it is, so a test must pass one that needs no encoding.
  // The form's content type replaces the JSON one that call() sets for a body.
  auto form = [&](const std::string& pw, const std::string& ip, std::string origin = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/x-www-form-urlencoded"},
                                                          from(ip)};
    if (!origin.empty()) h.push_back({"Origin", origin});
    return call({"POST", "/v1/store/f/" + id + "/unlock", "", "password=" + pw, h});
  };
  auto wrong = form("nope", "10.3.1.1");
  // A wrong password is no error status: the page comes back with a message.
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Incorrect password. Please try again."), std::string::npos);
  // The right password: post, redirect, get. The token rides in a cookie of
  // the file's landing path, so that the page and its reloads stay unlocked
  // without posting the password again.
  auto right = form("pw-1", "10.3.1.1");
  EXPECT_EQ(right.status, 303) << right.body;
  EXPECT_EQ(right.headers.Get("Location"), "/f/" + id);
  std::string set = right.headers.Get("Set-Cookie");
  ASSERT_EQ(set.rfind("vl_store_pt=", 0), 0u) << set;
  for (const char* attr : {"; Path=/f/", "; Max-Age=300", "; HttpOnly", "; SameSite=Lax"})
    EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
  // The cookie holds a token, never the password itself.
  EXPECT_EQ(set.find("pw-1"), std::string::npos);
  // Up to the first semicolon is the name=value pair, which is all a browser sends back.
  std::string cookie = set.substr(0, set.find(';'));
  auto page_as = [&](const std::string& ip, const std::string& c) {
    std::vector<std::pair<std::string, std::string>> h = {from(ip)};
    if (!c.empty()) h.push_back({"Cookie", c});
    return call({"GET", "/f/" + id, "", "", h});
  };
  // Two loads with the same cookie show that the first does not use up the token. The page then
  // links with ?pt= and no longer asks for a password.
  for (int reload = 0; reload < 2; ++reload) {
    auto unlocked = page_as("10.3.1.1", cookie);
    EXPECT_EQ(unlocked.status, 200);
    EXPECT_NE(unlocked.body.find("?pt="), std::string::npos) << "reload " << reload;
    EXPECT_EQ(unlocked.body.find("name=\"password\""), std::string::npos) << "reload " << reload;
  }
  // The cookie opens nothing without itself, from another address, or forged.
  for (auto [ip, c] : std::vector<std::pair<std::string, std::string>>{
           {"10.3.1.1", ""}, {"10.3.1.3", cookie}, {"10.3.1.1", "vl_store_pt=forged.token"}}) {
    auto locked = page_as(ip, c);
    // A cookie that does not count is treated like none: the page is served with its password
    // form, not an error.
    EXPECT_EQ(locked.status, 200);
    EXPECT_EQ(locked.body.find("?pt="), std::string::npos) << ip << " " << c;
    EXPECT_NE(locked.body.find("name=\"password\""), std::string::npos) << ip << " " << c;
  }
  // Another site's page cannot post the form.
  EXPECT_EQ(form("pw-1", "10.3.1.2", "http://evil.example").status, 403);
  // Five attempts at once, then one per five seconds: of eight at once,
  // the limiter refuses some before any of them is hashed.
  std::vector<std::thread> burst;
  // Shared by the eight threads, so it has to be atomic.
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i)
    burst.emplace_back([&] {
      // An address not used before starts with a full bucket. A refusal counts only if the status,
      // the Retry-After header and the text all match.
      auto r = form("nope", "10.3.1.9");
      if (r.status == 429 && r.headers.Get("Retry-After") == "2" &&
          r.body.find("Too many attempts, please try again shortly.") != std::string::npos)
        ++refused;
    });
  for (auto& th : burst) th.join();
  // Eight attempts less the five allowed at once leave three refusals. The bound of two leaves
  // room for one token refilled during the burst.
  EXPECT_GE(refused.load(), 2);
}

TEST(StorePages, ChallengeIssueSolveAndReports) {
  STORE_API(a);
  auto t = newTenant();
  std::string id = upload(t, "busy.txt", "text/plain", "busy");
  // The setting is one row for the whole platform, so the statement has to work whether or not the
  // row exists already.
  ASSERT_TRUE(
      a->db->Admin("INSERT INTO platform_settings (key, value) VALUES ('store.pow_difficulty', '8') "
                   "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"));
  EXPECT_EQ(call({"GET", "/v1/store/f/anything/challenge", "", "", {from("10.4.0.1")}}).status, 404);
  auto ch = call({"GET", "/v1/store/f/" + id + "/challenge", "", "", {from("10.4.0.1")}});
  ASSERT_EQ(ch.status, 200) << ch.body;
  EXPECT_EQ(ch.json.get("difficulty")->as_int().value_or(0), 8);
  std::string nonce = ch.str("nonce");
  // The solution is found at difficulty 8, the value the server has just reported for this nonce.
  auto counter = filestore::SolveChallenge(nonce, 8, 1 << 20);
  ASSERT_TRUE(counter);
  auto body = wire::Json::Object({{"nonce", nonce}, {"counter", *counter}}).Dump();
  EXPECT_EQ(call({"POST", "/v1/store/f/not-a-uuid/challenge", "", body, {from("10.4.0.1")}}).status, 404);
  // The two wrong uses, from another address and for another file, come before the right one.
  // Since that one then succeeds, a refused solution does not use up the challenge.
  EXPECT_EQ(call({"POST", "/v1/store/f/" + id + "/challenge", "", body, {from("10.4.0.2")}}).body,
            "{\"error\":\"invalid solution\"}\n");
  std::string other = upload(t, "other.txt", "text/plain", "other");
  EXPECT_EQ(call({"POST", "/v1/store/f/" + other + "/challenge", "", body, {from("10.4.0.1")}}).body,
            "{\"error\":\"invalid solution\"}\n")
      << "a challenge is for the file it was asked for";
  auto solved = call({"POST", "/v1/store/f/" + id + "/challenge", "", body, {from("10.4.0.1")}});
  ASSERT_EQ(solved.status, 200) << solved.body;
  EXPECT_EQ(call({"POST", "/v1/store/f/" + id + "/challenge", "", body, {from("10.4.0.1")}}).body,
            "{\"error\":\"invalid solution\"}\n")
      << "one solution buys one token";
  // Downloads far beyond views: the download needs the challenge token.
  ASSERT_TRUE(
      a->db->Admin("UPDATE store_files SET hotlink_enabled = true, view_count = 2, download_count = 7 "
                   "WHERE asset_id = '" +
                   id + "'"));
  // Hotlinking is on and there is no password, so the challenge is the only gate left to refuse.
  // Seven downloads against two views are enough to ask for it.
  EXPECT_EQ(call({"GET", "/v1/store/dl/" + id, "", "", {from("10.4.0.1")}}).body,
            "{\"error\":\"challenge_required\"}\n");
  EXPECT_EQ(call({"GET", "/v1/store/dl/" + id + "?ct=" + solved.str("ct"), "", "", {from("10.4.0.1")}}).status, 200);

  auto report = [&](const std::string& form, const std::string& ip) {
    return call({"POST",
                 "/v1/store/f/" + id + "/report",
                 "",
                 form,
                 {{"Content-Type", "application/x-www-form-urlencoded"}, from(ip)}});
  };
  // The reason decodes to two spaces, and a blank reason is refused like a missing one.
  EXPECT_EQ(report("reason=%20%20", "10.4.1.1").status, 400);
  // The reporter is 300 characters long and is stored cut to 200, not refused.
  auto ok = report("reason=copyright&reporter=" + std::string(300, 'a'), "10.4.1.2");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("Thank you. Your report has been submitted."), std::string::npos);
  auto rows = a->st.queries.ListDmcaReports(Context::Background(), {.limit = 200, .offset = 0});
  ASSERT_TRUE(rows);
  bool found = false;
  // The table holds the reports of other tests too, so the row is picked by file and reason.
  for (const auto& r : *rows)
    if (r.asset_id == Uuid::Parse(id).value() && r.reason == "copyright") found = r.reporter.size() == 200;
  EXPECT_TRUE(found);
  EXPECT_EQ(call({"POST", "/v1/store/f/slug-here/report", "", "reason=x", {}}).status, 400);
  int last = 0;
  for (int i = 0; i < 4; ++i) last = report("reason=spam", "10.4.1.9").status;
  // Only the last status is kept: by the fourth report in a row, the limiter refuses this address.
  EXPECT_EQ(last, 429);
}

}  // namespace e2e_files_store_pages_test
