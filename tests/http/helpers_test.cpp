/*
 * Checks the smaller parts of the HTTP library, from byte ranges and cookies to URLs, dates, MIME
 * types and middleware. Plain functions are run against tables of input and expected output, while
 * content serving, event streams and the cookie exchange go through a TestServer and a raw Client,
 * so the assertions see what was really sent. A Recorder takes the place of the connection where
 * only a handler's own output matters. Handlers capture test locals by reference, so those locals
 * are declared before the server and outlive it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "http/cookie.h"
#include "http/date.h"
#include "http/fixture.h"
#include "http/mime.h"
#include "http/serve.h"
#include "http/sse.h"
#include "http/status.h"
#include "http/url.h"

using namespace vostrel;
using namespace vostrel::http;
using namespace vostrel::http::testing;
using namespace std::chrono_literals;

namespace {

// A wanted range is {start, length}, not {first, last}: "bytes=2-5" gives {2, 4}, for bytes 2, 3,
// 4 and 5. An end past the content is cut, so 5-100 of 10 bytes gives {5, 5}. A suffix counts from
// the end, so "-3" starts at 10 - 3 = 7, and "-30" takes the whole content.
TEST(Range, ParseTable) {
  struct Case {
    const char* header;
    int64_t size;
    std::vector<ByteRange> want;
    const char* err;  // nullptr: ok
  };
  const Case cases[] = {
      {"", 10, {}, nullptr},
      {"bytes=0-0", 10, {{0, 1}}, nullptr},
      {"bytes=0-", 10, {{0, 10}}, nullptr},
      {"bytes=2-5", 10, {{2, 4}}, nullptr},
      {"bytes=5-100", 10, {{5, 5}}, nullptr},
      {"bytes=-3", 10, {{7, 3}}, nullptr},
      {"bytes=-30", 10, {{0, 10}}, nullptr},
      {"bytes= 0-1 , 4-5 ,", 10, {{0, 2}, {4, 2}}, nullptr},
      {"bytes=10-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=10-20,30-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=0-1,10-", 10, {{0, 2}}, nullptr},
      {"bytes=-0", 10, {}, "invalid range: failed to overlap"},
      {"bytes=5-2", 10, {}, "invalid range"},
      {"bytes=a-b", 10, {}, "invalid range"},
      {"bytes=1", 10, {}, "invalid range"},
      {"bytes=--1", 10, {}, "invalid range"},
      {"bytes=1--2", 10, {}, "invalid range"},
      {"items=0-1", 10, {}, "invalid range"},
      {"bytes=0-0", 0, {}, "invalid range: failed to overlap"},
      {"bytes=-5", 0, {}, "invalid range: failed to overlap"},  // no zero-length range for empty content
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.header);
    auto r = ParseRange(k.header, k.size);
    // The text is compared because the two failures mean different things: a malformed set is
    // "invalid range", while a well-formed one with nothing inside the content adds "failed to
    // overlap". ServeContent answers the first with 200 and the second with 416. One satisfiable
    // range is enough to succeed, as in "bytes=0-1,10-".
    if (k.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.err);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, k.want);
    }
  }
}

// Merged ranges never send a byte twice; more than kMaxRanges parts, or a
// header of more than kMaxRangeSpecs ranges, is ignored (the whole content).
TEST(Range, CoalesceTable) {
  struct Case {
    std::vector<ByteRange> in, want;
    bool ok;
  };
  // One-byte ranges at 0, 10, up to 320 leave gaps of nine bytes, so merging cannot bring their
  // number down.
  std::vector<ByteRange> many;
  for (int i = 0; i < 33; ++i) many.push_back({i * 10, 1});
  // Ranges that only touch are joined as well as those that overlap: {20, 10}, {10, 10} and {0,
  // 10} become {0, 30}. Ranges with a gap stay apart but come back ordered by start.
  const Case cases[] = {
      {{{0, 100}, {50, 100}, {100, 100}}, {{0, 200}}, true},
      {{{20, 10}, {10, 10}, {0, 10}}, {{0, 30}}, true},
      {{{0, 10}, {0, 10}, {0, 10}}, {{0, 10}}, true},
      {{{5, 100}, {10, 5}}, {{5, 100}}, true},
      {{{100, 10}, {0, 10}}, {{0, 10}, {100, 10}}, true},
      {{{0, 1}}, {{0, 1}}, true},
      {many, many, false},
  };
  for (const auto& k : cases) {
    // CoalesceRanges changes its argument in place, so it gets a copy of the const row.
    auto got = k.in;
    EXPECT_EQ(CoalesceRanges(got), k.ok);
    if (k.ok) {
      EXPECT_EQ(got, k.want);
    }
  }
  std::string flood = "bytes=0-0";
  // With the one already in the string this makes kMaxRangeSpecs + 1 ranges, the smallest count
  // over the limit. The parse then succeeds with an empty list, the same result as for an empty
  // header, and not with an error.
  for (size_t i = 0; i < kMaxRangeSpecs; ++i) flood += ",0-0";
  auto r = ParseRange(flood, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// The quarter second cannot be expressed in an HTTP date. Compared unrounded, 05.25 would be later
// than the 05 a client sends back from Last-Modified, and the If-Modified-Since rows below would
// get 200 in place of 304.
const SysTime kMod = SysTime(std::chrono::seconds(1704164645)) + 250ms;  // Tue, 02 Jan 2024 03:04:05.25 GMT

TEST(ServeContent, ConditionalAndRangeTableOverLoopback) {
  const std::string data = "0123456789abcdefghij";
  TestServer ts([&](ResponseWriter& w, Request& r) {
    // ServeContent takes the tag for its comparisons from the response headers, so it has to be
    // set before the call. The etag=none query leaves it out for the row that gets its 304 by date
    // alone, where Last-Modified is kept because no tag identifies the content.
    if (r.Query("etag") != "none") w.Header().Set("ETag", "\"v1\"");
    ServeContent(w, r, "clip.mp4", kMod, StringContent(data));
  });
  struct Case {
    const char* method;
    std::string headers;
    int status;
    const char* body;                                       // nullptr: skip
    std::vector<std::pair<const char*, const char*>> want;  // header -> value ("" = absent)
    const char* query = "";
  };
  const std::string mod = "Tue, 02 Jan 2024 03:04:05 GMT";
  // Content-Range names the first and last byte, both included: the last 5 of 20 bytes are 15-19,
  // and 18-100 is cut to 18-19. Asking twice for 0-19 gives one plain copy with 200. Where two
  // conditions meet, one decides alone: the row with tag "v2" and the exact date gets 200, though
  // that date by itself would give 304.
  const Case cases[] = {
      {"GET",
       "",
       200,
       "0123456789abcdefghij",
       {{"Accept-Ranges", "bytes"},
        {"Content-Type", "video/mp4"},
        {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
        {"Content-Length", "20"}}},
      {"GET", "Range: bytes=0-0\r\n", 206, "0", {{"Content-Range", "bytes 0-0/20"}, {"Content-Length", "1"}}},
      {"GET", "Range: bytes=-5\r\n", 206, "fghij", {{"Content-Range", "bytes 15-19/20"}}},
      {"GET", "Range: bytes=18-100\r\n", 206, "ij", {{"Content-Range", "bytes 18-19/20"}}},
      {"GET", "Range: bytes=20-\r\n", 416, "invalid range: failed to overlap\n", {{"Content-Range", "bytes */20"}}},
      // Another unit or a malformed set is ignored: the whole content, as RFC 9110 says.
      {"GET", "Range: bytes=x-y\r\n", 200, "0123456789abcdefghij", {{"Content-Range", ""}, {"Content-Length", "20"}}},
      {"GET", "Range: items=0-5\r\n", 200, "0123456789abcdefghij", {{"Content-Range", ""}}},
      {"GET", "Range: bytes=5-2\r\n", 200, "0123456789abcdefghij", {{"Content-Range", ""}}},
      {"GET", "Range: bytes=0-1,x\r\n", 200, "0123456789abcdefghij", {{"Content-Range", ""}}},
      {"GET", "Range: bytes=0-19,0-19\r\n", 200, "0123456789abcdefghij", {{"Content-Range", ""}}},
      {"HEAD", "Range: bytes=0-0\r\n", 206, nullptr, {{"Content-Length", "1"}}},
      // If-None-Match before If-Modified-Since; weak comparison; 304 drops entity headers
      {"GET", "If-None-Match: \"v1\"\r\n", 304, "", {{"Content-Type", ""}, {"Last-Modified", ""}, {"Etag", "\"v1\""}}},
      {"GET", "If-None-Match: W/\"v1\"\r\n", 304, "", {}},
      {"GET", "If-None-Match: \"x\", \"v1\"\r\n", 304, "", {}},
      {"GET", "If-None-Match: *\r\n", 304, "", {}},
      {"GET", "If-None-Match: \"v2\"\r\nIf-Modified-Since: " + mod + "\r\n", 200, nullptr, {}},
      {"POST", "If-None-Match: \"v1\"\r\n", 412, nullptr, {}},
      {"GET", "If-Modified-Since: " + mod + "\r\n", 304, "", {}},
      {"GET", "If-Modified-Since: Tue, 02 Jan 2024 03:04:04 GMT\r\n", 200, nullptr, {}},
      {"GET", "If-Modified-Since: yesterday\r\n", 200, nullptr, {}},
      {"GET", "If-Modified-Since: " + mod + "\r\n", 304, "", {{"Last-Modified", mod.c_str()}}, "etag=none"},
      // If-Match is strong; If-Unmodified-Since only without If-Match
      {"GET", "If-Match: \"v1\"\r\n", 200, nullptr, {}},
      {"GET", "If-Match: W/\"v1\"\r\n", 412, nullptr, {}},
      {"GET", "If-Match: \"v2\"\r\n", 412, nullptr, {}},
      {"GET", "If-Match: *\r\n", 200, nullptr, {}},
      {"GET", "If-Unmodified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 412, nullptr, {}},
      {"GET", "If-Unmodified-Since: " + mod + "\r\n", 200, nullptr, {}},
      {"GET", "If-Match: \"v1\"\r\nIf-Unmodified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 200, nullptr, {}},
      // If-Range: a matching strong tag or the exact date keeps the range
      {"GET", "If-Range: \"v1\"\r\nRange: bytes=0-0\r\n", 206, "0", {}},
      {"GET", "If-Range: \"v2\"\r\nRange: bytes=0-0\r\n", 200, "0123456789abcdefghij", {}},
      {"GET", "If-Range: " + mod + "\r\nRange: bytes=1-1\r\n", 206, "1", {}},
      {"GET", "If-Range: Tue, 02 Jan 2024 03:04:06 GMT\r\nRange: bytes=1-1\r\n", 200, nullptr, {}},
  };
  // All rows share one connection, so the server has to keep it open after every status in the
  // table, and an answer with stray body bytes would upset the row after it.
  Client c = Client::Connect(ts.port);
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.headers);
    std::string target = std::string("/f?") + k.query;
    auto r = c.Do(k.method, target, k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.body) {
      EXPECT_EQ(r->body, k.body);
    }
    for (auto [name, value] : k.want) {
      if (*value) {
        EXPECT_EQ(r->headers.Get(name), value) << name;
      } else {
        EXPECT_FALSE(r->headers.Has(name)) << name;
      }
    }
  }
}

// Bytes 0-4 are "hello" and 7-10 are "byte"; the comma and space at 5 and 6 keep the ranges from
// being merged, so two parts are needed.
TEST(ServeContent, MultipleRangesAsMultipartByteranges) {
  char path[] = "/tmp/vostrel-http-serve-XXXXXX";
  // mkstemp writes the generated name over the X's, which is why path is a writable array and why
  // unlink at the end can use it.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello, byte ranges!", 19), 19);
  TestServer ts(
      [&](ResponseWriter& w, Request& r) { ServeContent(w, r, "notes.txt", std::nullopt, FileContent(fd, 19)); });
  Client c = Client::Connect(ts.port);
  auto r = c.Do("GET", "/", "Range: bytes=0-4,7-10\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  std::string ct = r->headers.Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary="));
  // The server picks the boundary, so it is read from the header and the expected body is then
  // built around it. The closing delimiter has two more dashes after the boundary.
  std::string b = ct.substr(ct.find('=') + 1);
  std::string want =
      "--" + b + "\r\nContent-Range: bytes 0-4/19\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello" + "\r\n--" +
      b + "\r\nContent-Range: bytes 7-10/19\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbyte" + "\r\n--" + b +
      "--\r\n";
  EXPECT_EQ(r->body, want);
  // The length counts the delimiters and part headers too, not just the 5 + 4 content bytes.
  EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(want.size()));
  // The handler passed nullopt as the modification time, so there is no date to send.
  EXPECT_FALSE(r->headers.Has("Last-Modified"));
  close(fd);
  unlink(path);
}

// The name "blob" has no extension, which leaves the first bytes of the content to decide the
// type.
TEST(ServeContent, TypeFromContentWhenExtensionUnknown) {
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::string kind = r.Query("kind");
    // The literals differ in length, so the conditional yields a const char* and the string ends
    // at the first NUL. A sample with NUL bytes inside would need an explicit length.
    ServeContent(w, r, "blob", std::nullopt,
                 StringContent(kind == "png"     ? "\x89PNG\r\n\x1a\nrest"
                               : kind == "empty" ? ""
                                                 : "<html><body>"));
  });
  // A range on empty content is ignored: 200 with nothing, not 206 or 416.
  auto empty = Get(ts.port, "/?kind=empty", "Range: bytes=-5\r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->headers.Get("Content-Length"), "0");
  auto png = Get(ts.port, "/?kind=png");
  auto html = Get(ts.port, "/?kind=html");
  ASSERT_TRUE(png && html);
  EXPECT_EQ(png->headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(html->headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(Sse, EventsAreFlushedOneByOne) {
  // This promise holds the handler between its first and second event. Were the first event kept
  // in a buffer, the client would wait for it in vain and the comparison would fail; without the
  // promise, both could arrive together and hide the missing flush.
  std::promise<void> first_seen;
  auto seen = first_seen.get_future().share();
  TestServer ts([&](ResponseWriter& w, Request&) {
    SseWriter sse(w);
    (void)sse.Event("progress", "{\"p\":10}", "1");
    seen.wait();  // the client has the first event before the next is written
    (void)sse.Data("line one\nline two\r\nline three");
    // The pause makes the stream idle for longer than 10 ms, so the first KeepAliveIfIdle writes
    // its comment line. It is nowhere near idle for an hour, so the second writes nothing, which
    // the find and rfind comparison below confirms.
    std::this_thread::sleep_for(30ms);
    (void)sse.KeepAliveIfIdle(10ms);
    (void)sse.KeepAliveIfIdle(1h);
    (void)sse.Retry(1500ms);
  });
  Client c = Client::Connect(ts.port);
  // Send and ReadHead are used instead of Do because the body does not end until the handler
  // returns, and the handler is still waiting for this test.
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
  // The id is the last argument to Event but is written before the data line.
  std::string ev = "event: progress\nid: 1\ndata: {\"p\":10}\n\n";
  char hex[16];
  // A chunk starts with its size in hex. The event is 16 + 6 + 15 + 1 = 38 bytes, so the line is
  // "26\r\n" and the read below asks for 4 + 38 + 2 = 44 bytes, the last two being the CRLF that
  // ends the chunk.
  std::snprintf(hex, sizeof hex, "%zx\r\n", ev.size());
  // EXPECT lets the test carry on after a mismatch to set_value, which the handler needs before it
  // can finish.
  EXPECT_EQ(c.ReadSome(std::strlen(hex) + ev.size() + 2), hex + ev + "\r\n");
  first_seen.set_value();
  std::string rest;
  // The zero-size chunk marks the end of the body. Twenty reads of 200 ms bound the wait to about
  // four seconds if it does not come.
  for (int i = 0; i < 20 && rest.find("\r\n0\r\n\r\n") == std::string::npos; ++i) rest += c.ReadSome(1 << 16, 200);
  // Both "\n" and "\r\n" split the data, and every line gets its own "data:" field. The search
  // runs over raw chunked bytes, so it also needs the event to lie within a single chunk.
  EXPECT_NE(rest.find("data: line one\ndata: line two\ndata: line three\n\n"), std::string::npos);
  EXPECT_NE(rest.find(": keep-alive\n\n"), std::string::npos);
  EXPECT_EQ(rest.find(": keep-alive\n\n"), rest.rfind(": keep-alive\n\n"));  // only once
  EXPECT_NE(rest.find("retry: 1500\n\n"), std::string::npos);
}

// A bad pair is dropped without losing its neighbours: here a name with a space, a value with a
// backslash and a pair with no name. A space inside a value is accepted, an empty value is kept,
// and surrounding quotes are removed but remembered in quoted. The second Cookie header continues
// the same list.
TEST(Cookies, ParseRequestHeader) {
  Header h;
  h.Add("Cookie", "a=1; b=\"two\"; bad name=x; c=; d=va\\lue; e=sp ace; =empty; f=3");
  h.Add("Cookie", "g=7");
  auto all = ReadCookies(h);
  std::vector<std::string> got;
  for (const auto& c : all) got.push_back(c.name + "=" + c.value + (c.quoted ? "(q)" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"a=1", "b=two(q)", "c=", "e=sp ace", "f=3", "g=7"}));
  auto only = ReadCookies(h, "f");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].value, "3");
}

TEST(Cookies, SerialiseAndParseSetCookie) {
  Cookie c;
  c.name = "vostrel_session";
  c.value = "abc";
  c.path = "/";
  // The leading dot is accepted but not written out.
  c.domain = ".example.com";
  c.max_age = 3600;
  c.http_only = true;
  c.secure = true;
  c.same_site = SameSite::kLax;
  EXPECT_EQ(c.String(),
            "vostrel_session=abc; Path=/; Domain=example.com; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
  Cookie d;
  d.name = "x";
  // The semicolon and inner quotes are dropped from the value, and the space that remains makes it
  // quoted. A negative max_age is written as Max-Age=0, which expires the cookie at once.
  d.value = "has space;\"bad\"";
  d.max_age = -1;
  d.expires = SysTime(std::chrono::seconds(0)) + std::chrono::hours(24);
  d.same_site = SameSite::kStrict;
  EXPECT_EQ(d.String(), "x=\"has spacebad\"; Expires=Fri, 02 Jan 1970 00:00:00 GMT; Max-Age=0; SameSite=Strict");
  // A bad name spoils the whole cookie and gives an empty string, whereas the bad domain further
  // down costs only its own attribute.
  Cookie bad;
  bad.name = "no good";
  EXPECT_EQ(bad.String(), "");
  Cookie dom;
  dom.name = "k";
  dom.value = "v";
  dom.domain = "bad..domain";
  EXPECT_EQ(dom.String(), "k=v");

  // The Expires value has dashes in its date, a form that FormatHTTPDate does not write. It is
  // still accepted and comes out below with spaces.
  auto p = ParseSetCookie(
      "vostrel_session=abc; Path=/; Domain=example.com; Max-Age=3600; HttpOnly; Secure; SameSite=Lax; Expires=Wed, "
      "21-Oct-2015 07:28:00 GMT");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "vostrel_session");
  EXPECT_EQ(p->value, "abc");
  EXPECT_EQ(p->path, "/");
  EXPECT_EQ(p->domain, "example.com");
  EXPECT_EQ(p->max_age, 3600);
  EXPECT_TRUE(p->http_only && p->secure);
  EXPECT_EQ(p->same_site, SameSite::kLax);
  ASSERT_TRUE(p->expires);
  EXPECT_EQ(FormatHTTPDate(*p->expires), "Wed, 21 Oct 2015 07:28:00 GMT");
  // Max-Age=0 reads back as -1, matching how String writes a negative max_age. The leading zeros
  // in 007 make that attribute invalid, so it is passed over and max_age stays 0.
  EXPECT_EQ(ParseSetCookie("x=1; Max-Age=0")->max_age, -1);
  EXPECT_EQ(ParseSetCookie("x=1; Max-Age=007")->max_age, 0);
  EXPECT_FALSE(ParseSetCookie("novalue"));
  EXPECT_FALSE(ParseSetCookie("bad name=1"));

  TestServer ts([](ResponseWriter& w, Request& r) {
    auto in = r.Cookie("vostrel_session");
    Cookie out;
    out.name = "seen";
    out.value = in ? in->value : "none";
    SetCookie(w, out);
    Cookie second;
    second.name = "second";
    second.value = "2";
    SetCookie(w, second);
  });
  Client cl = Client::Connect(ts.port);
  auto resp = cl.Do("GET", "/", "Cookie: other=1; vostrel_session=tok\r\n");
  ASSERT_TRUE(resp);
  // SetCookie has to add a header line on each call; if it replaced the earlier one, only
  // "second=2" would be left.
  EXPECT_EQ(resp->headers.Values("Set-Cookie"), (std::vector<std::string>{"seen=tok", "second=2"}));
}

TEST(Url, CleanPathAndTargets) {
  // A final slash is kept, but a final ".." leaves none: "/a/b/.." gives "/a" and "/a/b/../" gives
  // "/a/". Going above the root stays at the root. Escaped dots are left alone because CleanPath
  // does not decode, and "..." is an ordinary name.
  const std::pair<const char*, const char*> clean[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"a/b", "/a/b"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},
      {"/...", "/..."},
  };
  for (auto [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;

  // Only path is decoded; raw_path and raw_query keep the text as sent, so an escaped character
  // can still be told from a literal one.
  auto t = ParseRequestTarget("/v1/a%20b/c?x=1&y=%41");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/v1/a b/c");
  EXPECT_EQ(t->raw_path, "/v1/a%20b/c");
  EXPECT_EQ(t->raw_query, "x=1&y=%41");
  auto abs = ParseRequestTarget("http://Example.com:8080/p?q");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->host, "Example.com:8080");
  EXPECT_EQ(abs->path, "/p");
  EXPECT_EQ(abs->raw_query, "q");
  // In turn: empty, two broken escapes, no leading slash, user info in the host, a raw space and a
  // fragment.
  for (const char* bad : {"", "/a%zz", "/a%4", "relative", "http://u@h/x", "/a b", "/a#frag"})
    EXPECT_FALSE(ParseRequestTarget(bad)) << bad;
  EXPECT_EQ(ParseRequestTarget("*")->path, "*");

  std::string err;
  // A bad pair is skipped and reported through err while the others are still returned. Here that
  // is the broken escape and the pair with a semicolon, which is not a separator. A name without
  // "=" gets an empty value, and "=x" is filed under the empty name.
  auto q = ParseQuery("a=1&b=two+words&a=3&c&bad=%zz&semi=1;2&=x&d=%26", &err);
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(q["b"], (std::vector<std::string>{"two words"}));
  EXPECT_EQ(q["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(q[""], (std::vector<std::string>{"x"}));
  EXPECT_EQ(q["d"], (std::vector<std::string>{"&"}));
  // count leaves the map as it is, whereas operator[] would create the very key that should be
  // missing.
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.count("semi"), 0u);
  EXPECT_FALSE(err.empty());
  // A space becomes "+" in a query but "%20" in a path. Both escape the slash, so the result is
  // one path segment, and é is escaped as its two UTF-8 bytes.
  EXPECT_EQ(QueryEscape("a b&c/é"), "a+b%26c%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(Dates, FormatsAndParsesTheThreeForms) {
  SysTime t = SysTime(std::chrono::seconds(784111777));
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same instant in the current form, the older one with a two-digit year, where 94 has to
  // mean 1994, and the C asctime form with its space-padded day.
  for (const char* s :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto p = ParseHTTPDate(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  // Far years are clamped to what the clock holds instead of overflowing.
  auto far = ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT");
  ASSERT_TRUE(far);
  EXPECT_GT(*far, t);
  // A signed 64-bit count of nanoseconds from 1970 runs out on this day.
  EXPECT_TRUE(FormatHTTPDate(*far).starts_with("Fri, 11 Apr 2262"));
  for (const char* s :
       {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"})
    EXPECT_FALSE(ParseHTTPDate(s)) << s;
}

TEST(Mime, ExtensionsAndSniffing) {
  EXPECT_EQ(TypeByExtension(".M3U8"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(TypeByExtension(".mpd"), "application/dash+xml");
  EXPECT_EQ(TypeByExtension(".m4s"), "video/iso.segment");
  EXPECT_EQ(TypeByExtension(".vtt"), "text/vtt; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".nope"), "");
  // The dot belongs to a directory, so the last segment has no extension.
  EXPECT_EQ(ExtensionOf("/a.b/c"), "");
  EXPECT_EQ(ExtensionOf("/t/x/seg_1.m4s"), ".m4s");
  EXPECT_EQ(DetectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("{\"status\":\"ok\"}"), "text/plain; charset=utf-8");
  // The length is explicit because the literal starts with a NUL, and without it the string would
  // be empty.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  // The literal is split because a hex escape takes every hex digit after it, and the "f" of
  // "ftyp" is one. The length is the 4 leading bytes plus 8 letters and digits.
  EXPECT_EQ(DetectContentType(std::string("\x00\x00\x00\x18"
                                          "ftypmp42",
                                          12)),
            "video/mp4");
  EXPECT_EQ(DetectContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(999), "");
}

TEST(HeaderMap, CaseInsensitiveMultiMap) {
  Header h;
  h.Add("x-forwarded-for", "1.1.1.1");
  h.Add("X-FORWARDED-FOR", "2.2.2.2");
  h.Set("content-type", "a");
  EXPECT_EQ(h.Get("X-Forwarded-For"), "1.1.1.1");
  EXPECT_EQ(h.Values("x-forwarded-for").size(), 2u);
  // Content-Type was set last yet comes first, so iteration follows the key and not the order of
  // insertion. The key is also stored in its canonical spelling.
  EXPECT_EQ(h.begin()->first, "Content-Type");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(CanonicalHeaderKey("x-request-id"), "X-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

TEST(Handlers, ChainOrderAndRecorder) {
  std::string trace;
  auto mw = [&](std::string name) -> Middleware {
    // name and next are parameters that are gone once these functions return, so the lambdas copy
    // them; only trace, which outlives the chain, is held by reference.
    return [&, name](Handler next) -> Handler {
      return [&, name, next](ResponseWriter& w, Request& r) {
        trace += name + ">";
        next(w, r);
      };
    };
  };
  Handler h = Chain(
      [&](ResponseWriter& w, Request&) {
        trace += "h";
        w.Header().Set("X", "1");
        w.WriteHeader(201);
        (void)w.Write("done");
      },
      {mw("a"), mw("b"), mw("c")});
  auto req = Request::New("POST", "/x?y=1", "body");
  ASSERT_TRUE(req);
  Recorder rec;
  h(rec, *req);
  // The first middleware listed is the outermost, and the handler runs last.
  EXPECT_EQ(trace, "a>b>c>h");
  EXPECT_EQ(rec.code(), 201);
  EXPECT_EQ(rec.body, "done");
  EXPECT_EQ(rec.sent_header.Get("X"), "1");
  EXPECT_EQ(req->Query("y"), "1");
  EXPECT_EQ(*req->ReadAll(), "body");

  Recorder red;
  auto r2 = Request::New("GET", "/a/b/c");
  // The target is resolved against the request path: from /a/b/c the directory is /a/b/, and
  // "../d" leads to /a/d with its query kept.
  Redirect(red, *r2, "../d?x=1", 302);
  EXPECT_EQ(red.sent_header.Get("Location"), "/a/d?x=1");
  EXPECT_EQ(red.code(), 302);
}

}  // namespace
