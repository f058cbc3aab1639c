/*
 * Pins the exact text and error messages of the JSON layer. C++ values go out through Marshal or
 * Json::Dump and are compared byte for byte; text comes in through Parse, ParseStream, Unmarshal
 * or DecodeBody and ends as a value or as an error whose message is checked. Small structs that
 * list their members with VOSTREL_FIELDS are the typed ends of both paths. The tests share no
 * mutable state, so their order does not matter, and the random test has a fixed seed so that a
 * failure repeats.
 */
#include "wire/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <unordered_map>

#include "wire/text.h"

namespace wiretest {
using namespace vostrel;
using namespace vostrel::wire;
using namespace std::chrono;

// Member order matters twice: tests build this by position, as in {3, "t"}, and the written object
// puts b before tag.
struct Inner {
  int64_t b = 0;
  std::string tag;
  VOSTREL_FIELDS(b, tag)
};

// One member for each kind of value the writer handles. The order in VOSTREL_FIELDS is the order
// of keys in the output, so moving a name there changes the expected strings.
struct Record {
  Uuid id;
  std::string name;
  // Without a value this is written as null, whereas extra below disappears from the object.
  std::optional<std::string> note;
  int32_t count = 0;
  double ratio = 0;
  bool enabled = false;
  Time created_at;
  std::vector<std::string> tags;
  std::map<std::string, int> sizes;
  // Holds JSON text, not a parsed value: it is compacted on writing, keeps its key order, and
  // becomes null when empty.
  RawJSON settings;
  Inner inner;
  OmitEmpty<std::string> extra;
  VOSTREL_FIELDS(id, name, note, count, ratio, enabled, created_at, tags, sizes, settings, inner, extra)
};

// Builds a UTC time. The last argument counts microseconds, so 120000 means .12 s, and dates
// before 1970 give negative counts: 1969-12-31 23:59:59 with 999999 is one microsecond before the
// epoch.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return Time(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us});
}

TEST(JsonWrite, RecordInDeclarationOrder) {
  Record r;
  r.id = *Uuid::Parse("6f1c2b1e-8a4d-4c3e-9f2a-0123456789ab");
  r.name = "a<b>&c";
  r.count = 3;
  r.ratio = 0.5;
  r.enabled = true;
  r.created_at = At(2024, 1, 2, 3, 4, 5, 120000);
  r.tags = {"x", "y"};
  r.sizes = {{"b", 2}, {"a", 1}};
  // The spaces and the newline lie outside strings and must vanish. The <i> lies inside one and
  // must be escaped, and k must stay ahead of h because raw text is not sorted.
  r.settings.bytes = "{ \"k\" : [1, 2] ,\n \"h\": \"<i>\" }";
  r.inner.b = -7;
  // The expected text ends with inner: extra is empty and left out, while the equally empty
  // inner.tag is still written as "".
  EXPECT_EQ(Marshal(r),
            R"({"id":"6f1c2b1e-8a4d-4c3e-9f2a-0123456789ab","name":"a\u003cb\u003e\u0026c","note":null,"count":3,)"
            R"("ratio":0.5,"enabled":true,"created_at":"2024-01-02T03:04:05.12Z","tags":["x","y"],)"
            R"("sizes":{"a":1,"b":2},"settings":{"k":[1,2],"h":"\u003ci\u003e"},"inner":{"b":-7,"tag":""}})");
  // The same record is changed to reach the other branch of each optional kind: note gets a value,
  // extra appears, and the list and the raw text become empty.
  r.note = "n";
  r.extra = "e";
  r.tags.clear();
  r.settings.bytes.clear();
  auto out = Marshal(r);
  EXPECT_NE(out.find(R"("note":"n")"), std::string::npos);
  // An empty list is [] and not null, unlike the empty raw text checked next.
  EXPECT_NE(out.find(R"("tags":[])"), std::string::npos);
  EXPECT_NE(out.find(R"("settings":null)"), std::string::npos);
  // The comma and the closing brace are part of the search, which proves that extra comes last and
  // is separated properly.
  EXPECT_NE(out.find(R"(,"extra":"e"})"), std::string::npos);
}

TEST(JsonWrite, Strings) {
  struct Case {
    // std::string instead of a pointer, so that the input starting with a NUL keeps its three
    // bytes. One literal in the table is split before b because a hex escape would otherwise take
    // the b as another digit.
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.in;
}

// Plain decimals are expected from 1e-6 up to just below 1e21 and exponents outside that range,
// with the fewest digits that read back to the same double: 1e20 is spelled out, 1e21 is not.
TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {2.5e300, "2.5e+300"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {-12.75, "-12.75"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.in;
  // A float needs its own shortest form. Widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(Marshal(0.1f), "0.1");
  EXPECT_EQ(Marshal(3.4e38f), "3.4e+38");
  // The minimum is spelled as a subtraction because 9223372036854775808 does not fit in int64_t
  // before the minus sign is applied.
  EXPECT_EQ(Marshal(int64_t(-9223372036854775807 - 1)), "-9223372036854775808");
  // This is beyond the int64_t range, so a writer that went through a signed type would print -1.
  EXPECT_EQ(Marshal(uint64_t(18446744073709551615ull)), "18446744073709551615");
  // JSON has no spelling for NaN, so null keeps the output parseable.
  EXPECT_EQ(Marshal(std::nan("")), "null");
  EXPECT_EQ(Marshal(Duration(1500)), "1500");  // durations are nanosecond counts
  EXPECT_EQ(Marshal(seconds(2)), "2000000000");
}

TEST(JsonWrite, TimesInUTCWithTrimmedFraction) {
  EXPECT_EQ(Marshal(At(2024, 3, 9, 23, 59, 1)), R"("2024-03-09T23:59:01Z")");
  EXPECT_EQ(Marshal(At(2024, 3, 9, 23, 59, 1, 500000)), R"("2024-03-09T23:59:01.5Z")");
  // One microsecond needs the full six digits; the zeros in front carry the value and must not be
  // trimmed.
  EXPECT_EQ(Marshal(At(2024, 3, 9, 23, 59, 1, 1)), R"("2024-03-09T23:59:01.000001Z")");
  // The count here is -1 microsecond. The seconds have to be rounded down, not towards zero, or
  // the time would land in 1970 with a negative fraction.
  EXPECT_EQ(Marshal(At(1969, 12, 31, 23, 59, 59, 999999)), R"("1969-12-31T23:59:59.999999Z")");
  EXPECT_EQ(Marshal(At(1, 1, 1, 0, 0, 0)), R"("0001-01-01T00:00:00Z")");
}

TEST(JsonWrite, ContainersAndDynamic) {
  // An unordered_map has no stable order, so the writer must sort. The order is by bytes: A
  // (0x41), a (0x61), z (0x7a), then 0xc3.
  std::unordered_map<std::string, int> um{{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"\xc3\xa9", 4}};
  EXPECT_EQ(Marshal(um), "{\"Alpha\":2,\"alpha\":3,\"zeta\":1,\"\xc3\xa9\":4}");
  std::map<int, bool> im{{10, true}, {9, false}};
  EXPECT_EQ(Marshal(im), R"({"10":true,"9":false})");  // keys sort as text
  // Bytes become one base64 string instead of an array of numbers: 1, 2, 3 give AQID, and the
  // remaining 250 gives +g==.
  EXPECT_EQ(Marshal(std::vector<uint8_t>{1, 2, 3, 250}), R"("AQID+g==")");
  EXPECT_EQ(Marshal(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]");

  EXPECT_EQ(Marshal(Json::Map({{"error", "not found"}})), R"({"error":"not found"})");
  // Map sorts its keys, while Object in the next check keeps the order in which they were given.
  EXPECT_EQ(Json::Map({{"status", "b"}, {"code", 2}, {"a", nullptr}}).Dump(), R"({"a":null,"code":2,"status":"b"})");
  EXPECT_EQ(Json::Object({{"status", "b"}, {"code", 2}, {"ok", true}}).Dump(), R"({"status":"b","code":2,"ok":true})");
  Json arr = Json::Array({1, 2.5, "x", false, Json::Map()});
  arr.push(Json::Array());
  EXPECT_EQ(arr.Dump(), R"([1,2.5,"x",false,{},[]])");
  std::vector<Inner> inners{{1, "x"}, {2, "<y>"}};
  EXPECT_EQ(Json::Map({{"total", 2}, {"items", Json::Of(inners)}}).Dump(),
            R"({"items":[{"b":1,"tag":"x"},{"b":2,"tag":"\u003cy\u003e"}],"total":2})");
  std::vector<Inner> back;
  // Decodes straight from a Json value, with no text in between, and must restore the "<y>" that
  // appears escaped in the dump above.
  ASSERT_TRUE(Decode(Json::Of(inners), back));
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].tag, "<y>");
  Uuid id = *Uuid::Parse("00000000-0000-4000-8000-000000000001");
  // The initializer list takes a Uuid, a Time, a vector of structs and an empty optional directly;
  // the last one becomes null.
  EXPECT_EQ(Json::Map({{"id", id}, {"at", At(2024, 1, 1, 0, 0, 0)}, {"items", inners}, {"none", std::optional<int>()}})
                .Dump(),
            R"({"at":"2024-01-01T00:00:00Z","id":"00000000-0000-4000-8000-000000000001",)"
            R"("items":[{"b":1,"tag":"x"},{"b":2,"tag":"\u003cy\u003e"}],"none":null})");
  EXPECT_EQ(Parse("42")->as_int().value(), 42);
  // as_int refuses a number with a fraction instead of cutting it to 4.
  EXPECT_FALSE(Parse("4.2")->as_int());
  // Json("42") is a string value, and as_int does not convert strings.
  EXPECT_FALSE(Json("42").as_int());
  Json j = Json::Object();
  // set can be chained, and setting an existing key replaces the value in place: a becomes 3 but
  // stays ahead of b.
  j.set("a", 1).set("b", 2).set("a", 3);
  EXPECT_EQ(j.Dump(), R"({"a":3,"b":2})");
}

TEST(JsonWrite, RawIsCompactedKeepingStringBytes) {
  EXPECT_EQ(Marshal(RawJSON{" [ 1 , {\"a\" : \"\\u00e9 & \\n\"} ] "}), R"([1,{"a":"\u00e9 \u0026 \n"}])");
  EXPECT_EQ(Marshal(RawJSON{"  "}), "null");
  // Broken raw text is replaced by null as a whole, so it cannot spoil the document around it.
  EXPECT_EQ(Marshal(RawJSON{"{broken"}), "null");
}

// The messages separate input that ends too early from a wrong character, and name the place in
// the grammar. In "01" the 0 is already a complete number, so the 1 counts as text after the
// top-level value.
TEST(JsonRead, SyntaxErrorsLikeTheReference) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    EXPECT_TRUE(r.error().is(kSyntax));
  }
  // The brackets are never closed, so this message also shows that the depth limit is met before
  // the end of the input is.
  std::string deep(600, '[');
  EXPECT_EQ(Parse(deep).error().message(), "exceeded max depth");
}

// A Json member makes the typed Decode carry a whole nested value.
struct DeepHolder {
  Json a;
  VOSTREL_FIELDS(a)
};

// Runs f on a thread with a handler's stack (256 KiB), as the HTTP server does.
template <class F>
void OnHandlerStack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Must be set before pthread_create, which reads the attributes once.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes; f travels through the void pointer instead.
  auto run = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  pthread_attr_destroy(&attr);
  // The thread holds the address of f, which lives in this frame, so the join must come before the
  // return.
  pthread_join(t, nullptr);
}

// Repeats open n times, then inner, then close n times: Nest("[", 2, "", "]") gives [[]]. With
// close left empty the document stays cut off.
std::string Nest(std::string_view open, int n, std::string_view inner = "", std::string_view close = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Deep nesting from outside (a sign-in body of 412 '[' once killed the API)
// is refused on a handler's stack, and a document at the limit survives every
// recursive use of its value there.
TEST(JsonRead, DeepNestingIsRefusedOnAHandlerStack) {
  struct Case {
    std::string name, text;
  };
  // Both unclosed and balanced texts are listed, because the depth error must win whether or not
  // the rest of the document is well formed.
  std::vector<Case> deep = {
      {"sign-in body", std::string(412, '[')},        {"beacon body", Nest("{\"a\":", 373, "1", "}")},
      {"closed arrays", Nest("[", 20000, "", "]")},   {"mixed", Nest("[{\"k\":", 30000, "0", "}]")},
      {"one past the limit", Nest("[", 65, "", "]")},
  };
  OnHandlerStack([&] {
    for (const auto& c : deep) {
      auto r = ParseStream(c.text);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "exceeded max depth") << c.name;
      // The compactor and the body reader have to refuse these too, not just the parser.
      EXPECT_FALSE(Compact(c.text)) << c.name;
      Record rec;
      EXPECT_FALSE(DecodeBody(c.text, rec)) << c.name;
    }
    std::string limit = Nest("{\"a\":[", 31, "{}", "]}");  // 64 levels
    auto r = Parse(limit);
    // The part after << is evaluated just when the check fails, so r.error() is not called on a
    // good result.
    ASSERT_TRUE(r) << r.error().message();
    // copy, r and h are locals of this lambda, so their destructors run on the small stack as
    // well.
    Json copy = *r;
    EXPECT_TRUE(copy == *r);
    EXPECT_EQ(copy.Dump(), limit);
    // The text has no spaces to remove, so compaction must return it unchanged.
    EXPECT_EQ(*Compact(limit), limit);
    DeepHolder h;
    EXPECT_TRUE(Decode(*r, h));
    EXPECT_EQ(h.a.Dump(), copy.get("a")->Dump());
  });
}

TEST(JsonRead, StreamReadsTheFirstValue) {
  // Blank input gives "EOF" and a value cut short gives "unexpected EOF", so a caller can tell an
  // empty body from a damaged one.
  EXPECT_EQ(ParseStream("").error().message(), "EOF");
  EXPECT_EQ(ParseStream(" \n").error().message(), "EOF");
  EXPECT_EQ(ParseStream("{\"a\":").error().message(), "unexpected EOF");
  // The second object is ignored, whereas Parse reports text after the first value as an error.
  auto r = ParseStream(" {\"a\":1}\n{\"b\":2}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Dump(), R"({"a":1})");
}

TEST(JsonRead, ValuesAndStrings) {
  auto r = Parse(R"({"b":[true,null,"x",-1.5e2],"a":"\ud83d\ude00 \u00e9\/","b":{"z":1,"y":2},"lone":"\ud800!"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->get("a")->as_string(), "\xf0\x9f\x98\x80 \xc3\xa9/");
  EXPECT_EQ(r->get("lone")->as_string(), "\xef\xbf\xbd!");
  // a repeated key keeps the last value; maps re-encode sorted
  EXPECT_EQ(r->Dump(), "{\"a\":\"\xf0\x9f\x98\x80 \xc3\xa9/\",\"b\":{\"y\":2,\"z\":1},\"lone\":\"\xef\xbf\xbd!\"}");
  // Parse replaces the bad byte and succeeds; ParseStream refuses the same kind of text in the
  // body test further down.
  auto bad = Parse("\"\xff\"");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->as_string(), "\xef\xbf\xbd");
  EXPECT_EQ(Parse("12345678901234567890")->Dump(), "12345678901234567000");  // a float64, as re-encoded
  // The key is "K" and the lookup is for "k": find ignores case.
  EXPECT_EQ(Parse(" {\"K\":1} ")->find("k")->number_text(), "1");
}

// A raw-JSON holder of another module, joined through free functions.
struct OtherRaw {
  std::string data;
};
// Has to stay in the namespace of OtherRaw, since templates declared earlier can find it just
// through argument-dependent lookup.
void AppendJSON(std::string& out, const OtherRaw& v) { wire::detail::AppendRaw(out, v.data); }
Status AssignJSON(OtherRaw& out, std::string_view text) {
  // Copies the text, so data does not depend on the buffer behind the view.
  out.data = std::string(text);
  return {};
}
struct WithOther {
  OtherRaw payload;
  std::optional<OtherRaw> extra;
  VOSTREL_FIELDS(payload, extra)
};

TEST(JsonWrite, ForeignTypesThroughFreeFunctions) {
  WithOther w{{"{ \"a\" : [1, \"<\"] }"}, std::nullopt};
  EXPECT_EQ(Marshal(w), R"({"payload":{"a":[1,"\u003c"]},"extra":null})");
  WithOther back;
  ASSERT_TRUE(Unmarshal(R"({"payload": {"b" : 2.50}, "extra": [true]})", back));
  // The space is gone but 2.50 keeps its last zero, so the text was compacted without passing
  // through a number.
  EXPECT_EQ(back.payload.data, R"({"b":2.50})");
  ASSERT_TRUE(back.extra);
  EXPECT_EQ(back.extra->data, "[true]");
}

struct LoginRequest {
  std::string email;
  std::string password;
  std::optional<std::string> totp_code;
  // A default other than zero, so that a null which wrote 0 here would be noticed.
  int64_t count = 9;
  bool remember = false;
  std::vector<int32_t> ids;
  Inner inner;
  std::optional<Uuid> asset_id;
  std::optional<Time> at;
  // Parsed into a value, so 2.50 is dumped as 2.5; raw below keeps 1.50 as written.
  Json meta;
  RawJSON raw;
  VOSTREL_FIELDS(email, password, totp_code, count, remember, ids, inner, asset_id, at, meta, raw)
};

TEST(JsonRead, DecodeRecordByKey) {
  LoginRequest req;
  // Key matching ignores case (EMAIL fills email), and an unknown key is skipped together with its
  // nested value.
  auto st = Unmarshal(R"({"EMAIL":"a@b.c","password":"pw","unknown":{"x":[1]},"count":null,"remember":true,
    "ids":[1,2],"inner":{"b":5},"asset_id":"6f1c2b1e-8a4d-4c3e-9f2a-0123456789ab","at":"2024-01-02T05:04:05.5+02:00",
    "meta":{"z":[1,2.50]},"raw":{"n":1.50,"s":"x"}})",
                      req);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(req.email, "a@b.c");
  EXPECT_EQ(req.password, "pw");
  EXPECT_FALSE(req.totp_code);
  EXPECT_EQ(req.count, 9);  // null leaves a plain value alone
  EXPECT_TRUE(req.remember);
  EXPECT_EQ(req.ids, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(req.inner.b, 5);
  ASSERT_TRUE(req.asset_id);
  EXPECT_EQ(req.asset_id->String(), "6f1c2b1e-8a4d-4c3e-9f2a-0123456789ab");
  ASSERT_TRUE(req.at);
  // 05:04:05.5 at +02:00 is 03:04:05.5 in UTC.
  EXPECT_EQ(*req.at, At(2024, 1, 2, 3, 4, 5, 500000));
  EXPECT_EQ(req.meta.Dump(), R"({"z":[1,2.5]})");
  EXPECT_EQ(req.raw.bytes, R"({"n":1.50,"s":"x"})");

  // null empties lists, as the reference sets them to nil
  ASSERT_TRUE(Unmarshal(R"({"ids":null,"email":null})", req));
  // req still held 1 and 2 from the first call, so an empty list shows that null cleared it.
  EXPECT_TRUE(req.ids.empty());
  EXPECT_EQ(req.email, "a@b.c");

  LoginRequest body;
  ASSERT_TRUE(DecodeBody("{\"totp_code\":\"123456\"}\ntrailing", body));
  EXPECT_EQ(body.totp_code.value_or(""), "123456");
}

// A nested field is named by its innermost struct and its full path, as in Inner.inner.b, and a
// list element by the list's field with the element type. 1e2 is refused although it equals 100,
// because an integer field takes no exponent; 3000000000 exceeds the int32 maximum of 2147483647.
TEST(JsonRead, TypeMismatchMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"email":5})", "json: cannot unmarshal number into Go struct field LoginRequest.email of type string"},
      {R"({"count":"5"})", "json: cannot unmarshal string into Go struct field LoginRequest.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field LoginRequest.count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 1e2 into Go struct field LoginRequest.count of type int64"},
      {R"({"ids":[1,3000000000]})",
       "json: cannot unmarshal number 3000000000 into Go struct field LoginRequest.ids of type int32"},
      {R"({"ids":{}})", "json: cannot unmarshal object into Go struct field LoginRequest.ids of type []int32"},
      {R"({"remember":"yes"})",
       "json: cannot unmarshal string into Go struct field LoginRequest.remember of type bool"},
      {R"({"totp_code":true})",
       "json: cannot unmarshal bool into Go struct field LoginRequest.totp_code of type string"},
      {R"({"inner":{"b":"x"}})", "json: cannot unmarshal string into Go struct field Inner.inner.b of type int64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type wiretest.LoginRequest"},
  };
  for (const auto& c : cases) {
    LoginRequest req;
    auto st = Unmarshal(c.in, req);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(st.error().is(kTypeMismatch));
  }
  LoginRequest req;
  auto u = Unmarshal(R"({"asset_id":"nope"})", req);
  ASSERT_FALSE(u);
  // The JSON type is right here, a string, but its content is not, which is a different error kind
  // from a mismatch.
  EXPECT_TRUE(u.error().is(kInvalidValue));
  auto t = Unmarshal(R"({"at":"yesterday"})", req);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(kInvalidValue));
}

TEST(JsonRead, WrittenRecordsReadBack) {
  Record r;
  r.id = Uuid::New();
  r.name = "x\xe2\x80\xa8<y>";
  r.note = "n";
  r.count = -4;
  r.ratio = 1e-9;
  r.created_at = At(2030, 7, 1, 0, 0, 0, 123);
  r.tags = {"a"};
  r.sizes = {{"k", 1}};
  r.settings.bytes = R"({"a":[1,2]})";
  r.inner = {3, "t"};
  r.extra = "e";
  Record back;
  auto st = Unmarshal(Marshal(r), back);
  ASSERT_TRUE(st) << st.error().message();
  // Comparing the written forms covers the listed fields at once and needs no equality operator on
  // Record.
  EXPECT_EQ(Marshal(back), Marshal(r));
}

}  // namespace wiretest

#include <random>

namespace wiretest {
// Seeded random documents and mutations of them: reading never crashes, the
// strict reader and the compactor agree, and what is read writes back stably.
TEST(JsonRead, RandomInputsKeepInvariants) {
  // The standard fixes the sequence of mt19937 for a given seed, so a failing input comes back on
  // each run.
  std::mt19937 rng(12345);
  // Mixes JSON punctuation, letters of the literals, digits and UTF-8 bytes. Single bytes are
  // drawn from it, so multibyte characters are often torn apart.
  const std::string alphabet = "{}[]:,\"\\ \n\ttrufalsenul0123456789-+.eEabc\xc3\xa9\xff\xe2\x80\xa8<>&u";
  const std::string seeds[] = {R"({"a":[1,2.5,-3e2,true,null],"b":{"c":"d\u00e9\n"}})", R"([[[]],{},"x"])",
                               R"("\ud83d\ude00")", "1e-7", R"({"k":{"k":{"k":[0.1,{"z":false}]}}})"};
  for (int iter = 0; iter < 20000; ++iter) {
    std::string in;
    // Odd rounds damage a valid seed with one to four edits, which gets deep into the grammar;
    // even rounds build up to 23 random bytes.
    if (iter % 2) {
      in = seeds[rng() % std::size(seeds)];
      int edits = 1 + int(rng() % 4);
      // The modulo below needs a nonempty string, and this condition keeps that true even if a
      // shorter seed is added.
      for (int e = 0; e < edits && !in.empty(); ++e) {
        std::size_t pos = rng() % in.size();
        switch (rng() % 3) {
          case 0:
            in[pos] = alphabet[rng() % alphabet.size()];
            break;
          case 1:
            in.erase(pos, 1);
            break;
          default:
            in.insert(pos, 1, alphabet[rng() % alphabet.size()]);
        }
      }
    } else {
      std::size_t n = rng() % 24;
      for (std::size_t k = 0; k < n; ++k) in.push_back(alphabet[rng() % alphabet.size()]);
    }
    auto j = Parse(in);
    auto c = Compact(in);
    ASSERT_EQ(j.has_value(), c.has_value()) << in;
    if (!j) {
      ASSERT_FALSE(j.error().message().empty());
      continue;
    }
    // A body reader takes what the strict reader takes, unless its text holds
    // what no field may store.
    ASSERT_EQ(ParseStream(in).has_value(), CheckBodyText(in).has_value()) << in;
    // The first dump may differ from the input through sorted keys or respelled numbers, but
    // dumping its reparse must change nothing more.
    std::string once = j->Dump();
    auto again = Parse(once);
    ASSERT_TRUE(again) << once;
    ASSERT_EQ(again->Dump(), once) << in;
    ASSERT_TRUE(Parse(*c)) << *c;
  }
}
}  // namespace wiretest

namespace wiretest {
// Bodies carrying text no field may store are refused with the reason; the
// same characters in escaped pairs or as plain UTF-8 pass.
TEST(JsonRead, BodiesWithNulOrBrokenUTF8AreRefused) {
  struct Case {
    std::string body, error;  // "" : accepted
  } cases[] = {
      {R"({"name":"a\u0000b"})", "invalid body: text must not contain NUL characters"},
      {std::string("{\"name\":\"a") + '\0' + "b\"}", "invalid body: text must not contain NUL characters"},
      {"{\"name\":\"\xff\"}", "invalid body: text must be valid UTF-8"},
      {"{\"name\":\"\xc3\"}", "invalid body: text must be valid UTF-8"},
      {R"({"title":"\ud800"})", "invalid body: text must be valid UTF-8 (a lone surrogate)"},
      {R"({"title":"\udc00x"})", "invalid body: text must be valid UTF-8 (a lone surrogate)"},
      {R"({"title":"\ud800\u0041"})", "invalid body: text must be valid UTF-8 (a lone surrogate)"},
      {R"({"title":"\ud83d\ude00 \u00e9 \\u0000"})", ""},  // a pair, an accent, an escaped backslash
      {"{\"title\":\"\xc3\xa9\xef\xbf\xbd\"}", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseStream(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}
}  // namespace wiretest

// The switch settings every reader shares: nothing is the reader's default.
TEST(JsonRead, Switches) {
  struct Case {
    const char* text;
    // nullopt is distinct from false: a missing or null key reads as false, while a wrong type, a
    // value that is not an object, or bad syntax gives no answer.
    std::optional<bool> want;
  } cases[] = {
      {R"({"enabled":true})", true},
      {R"({"enabled":false})", false},
      {"{}", false},
      {R"({"enabled":null})", false},
      {R"({"Enabled":true})", true},
      {R"({"enabled":"yes"})", std::nullopt},
      {R"({"enabled":1})", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"enabled":true} x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::DecodeSwitch(c.text), c.want) << c.text;
}
