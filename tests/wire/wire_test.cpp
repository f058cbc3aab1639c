/*
 * Checks the text helpers for base64, durations, RFC 3339 times, quoting and URLs. Most tests walk
 * a local table that pairs an input with the exact output or the full error message, so a change
 * of wording fails as surely as a change of result. Where a format has both a writer and a reader,
 * the two are also run against each other. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include "wire/base64.h"
#include "wire/text.h"
#include "wire/times.h"
#include "wire/url.h"

namespace {
using namespace vostrel;
using namespace vostrel::wire;
using namespace std::chrono;

TEST(Base64, FourForms) {
  // One leftover byte gives two characters and ==, two give three and =, and three give four with
  // no padding. The \xfb rows reach the values 62 and 63, where the alphabets differ: fb ef be is
  // 62 four times, hence ++++ or ----.
  struct Case {
    std::string in, std, stdRaw, url, urlRaw;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {"\xfb\xef\xbe", "++++", "++++", "----", "----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStd(c.in), c.std);
    EXPECT_EQ(EncodeStdRaw(c.in), c.stdRaw);
    EXPECT_EQ(EncodeURL(c.in), c.url);
    EXPECT_EQ(EncodeURLRaw(c.in), c.urlRaw);
    EXPECT_EQ(DecodeStd(c.std).value(), c.in);
    EXPECT_EQ(DecodeStdRaw(c.stdRaw).value(), c.in);
    EXPECT_EQ(DecodeURL(c.url).value(), c.in);
    EXPECT_EQ(DecodeURLRaw(c.urlRaw).value(), c.in);
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    // A function pointer lets one table cover the decoders, since they share a signature.
    Result<std::string> (*fn)(std::string_view);
    std::string in;
    // The byte offset that the error message must name. Stray bits are refused because several
    // texts would otherwise decode to the same bytes: h is 33, binary 100001, and when one byte is
    // left its low four bits must be zero.
    int at;  // -1: accepted
  } cases[] = {
      {DecodeURLRaw, "Zg==", 2},                                                    // padding where none belongs
      {DecodeURLRaw, "Z", 0},                                                       // a lone character
      {DecodeURLRaw, "Zh", 0},                                                      // stray bits in the last character
      {DecodeURLRaw, "Zm9", 2},                                                     // stray bits
      {DecodeURLRaw, "+/8", 0},                                                     // standard alphabet
      {DecodeURLRaw, "Zm9v\n", 4},                                                  // line breaks are not skipped
      {DecodeURLRaw, "Zm 9v", 2},  {DecodeStdRaw, "-_8", 0}, {DecodeStd, "Zg", 0},  // missing padding
      {DecodeStd, "Zg=", 3},       {DecodeStd, "Zg=x", 2},   {DecodeStd, "Z===", 1},
      {DecodeStd, "Zg==Zg==", 4},  // data after padding
      {DecodeStd, "Zh==", 2},      {DecodeURL, "Zm8=", -1},
  };
  for (const auto& c : cases) {
    auto r = c.fn(c.in);
    // Accepted rows check success alone; the decoded content is covered by the test above.
    if (c.at < 0) {
      EXPECT_TRUE(r) << c.in;
      continue;
    }
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
  }
}

TEST(Durations, FormatLikeTheReference) {
  // Below one second a single unit with a fraction is used. From one second up the form is hours,
  // minutes and seconds, and smaller units stay once a larger one is shown, as in 1h30m0s. There
  // is no day: 30 days print as 720h0m0s. The most negative count has no positive int64_t
  // counterpart, so the sign cannot simply be flipped.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2200000, "2.2ms"},
      {100000000, "100ms"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {5400000000000, "1h30m0s"},
      {-120000000000, "-2m0s"},
      {2592000000000000, "720h0m0s"},
      {3723000000001, "1h2m3.000000001s"},
      {-9223372036854775807 - 1, "-2562047h47m16.854775808s"},
      {9223372036854775807, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
}

TEST(Durations, Parse) {
  // Terms add up, so 1h1m1s1ms1us1ns is 3661 s plus 1001001 ns. The micro unit has three
  // spellings: us, U+00B5 and U+03BC. The last row is one further from zero than the largest
  // positive value, so it is valid just with its minus sign.
  struct Case {
    std::string in;
    int64_t ns;
  } good[] = {
      {"90s", 90000000000},
      {"1h30m", 5400000000000},
      {"1.5h", 5400000000000},
      {"-2m", -120000000000},
      {"0", 0},
      {"+5s", 5000000000},
      {"-0", 0},
      {"0s", 0},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},
      {"1\xce\xbcs", 1000},
      {"3ns", 3},
      {"250ms", 250000000},
      {"1h1m1s1ms1us1ns", 3661001001001},
      {"1.000000001s", 1000000001},
      {"9223372036854775807ns", 9223372036854775807},
      {"-9223372036854775808ns", -9223372036854775807 - 1},
  };
  for (const auto& c : good) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
  // A unit runs on to the next digit or dot, which is why "1h 30m" complains about "h " with the
  // space. A lone 0 needs no unit, but 00 does. 3000000h is about 1.08e19 ns, above the limit of
  // about 9.22e18. Input echoed in the message has quotes escaped and control or non-ASCII bytes
  // shown as \x pairs.
  struct Bad {
    std::string in, want;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"30", "time: missing unit in duration \"30\""},
      {"00", "time: missing unit in duration \"00\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xc2\xb5x", "time: unknown unit \"\\xc2\\xb5x\" in duration \"1\\xc2\\xb5x\""},
      {"1\"s\n", "time: unknown unit \"\\\"s\\x0a\" in duration \"1\\\"s\\x0a\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RFC3339, FormatAndParse) {
  Time t = Time(sys_days{2024y / 2 / 29} + 10h + 0min + 0s);
  // The plain form drops the fraction; the Nano form keeps it without trailing zeros.
  EXPECT_EQ(FormatRFC3339(t + 250ms), "2024-02-29T10:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t + 250ms), "2024-02-29T10:00:00.25Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-02-29T10:00:00Z");
  EXPECT_EQ(ParseRFC3339("2024-02-29T12:00:00+02:00").value(), t);
  // A negative offset is added back: 05:30 plus 4:30 is 10:00 UTC.
  EXPECT_EQ(ParseRFC3339("2024-02-29T05:30:00-04:30").value(), t);
  // Digits beyond microseconds are cut, not rounded: 123456789 ns becomes 123456 us and not
  // 123457.
  EXPECT_EQ(ParseRFC3339("2024-02-29T10:00:00.123456789Z").value(), t + 123456us);
  EXPECT_EQ(ParseRFC3339("2024-02-29T10:00:00.5Z").value(), t + 500ms);
  // Each text breaks one rule, among them a 29 February outside a leap year, a lower-case t, a
  // missing zone, hour 24, a dot without digits and an offset without its colon.
  for (auto s :
       {"2023-02-29T10:00:00Z", "2024-02-29t10:00:00Z", "2024-02-29T10:00:00", "2024-02-29T24:00:00Z",
        "2024-02-29T10:00:00.Z", "2024-02-29T10:00:00Zjunk", "2024-2-29T10:00:00Z", "2024-02-29T10:00:00+0200", ""}) {
    auto r = ParseRFC3339(s);
    ASSERT_FALSE(r) << s;
    // rfind with position 0 can match just at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.error().message().rfind("parsing time ", 0), 0u);
  }
  // Formatting round-trips whatever the fraction.
  for (int us : {0, 1, 10, 999999, 120000}) {
    // 10 prints as .00001 and 120000 as .12, so the reader must scale the fraction by the number
    // of digits present.
    Time x = t + microseconds(us);
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(x)).value(), x);
  }
}

TEST(Quote, LikeStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello", R"("hello")"},
      {"INFO", R"("INFO")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b", 2), R"("\x00\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},  // format character
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // symbols are printable
      {"a b", R"("a b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(URL, Escapes) {
  EXPECT_EQ(QueryEscape("a b&c=d/\xc3\xa9~_-.*"), "a+b%26c%3Dd%2F%C3%A9~_-.%2A");
  // A path segment keeps & + : @ = and $, which a query value must escape, but escapes the slash
  // so that it cannot split the segment.
  EXPECT_EQ(PathEscape("a b/c?d&e+f:g@h;i,j=k$#%"), "a%20b%2Fc%3Fd&e+f:g@h%3Bi%2Cj=k$%23%25");
  EXPECT_EQ(QueryUnescape("a+b%20c%2F%c3%A9").value(), "a b c/\xc3\xa9");
  // The plus stays a plus in a path; in a query it decodes to a space.
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  // The message quotes at most three characters from the percent sign on, and fewer when the input
  // ends first.
  struct Bad {
    std::string in, want;
  } bad[] = {{"%zz", R"(invalid URL escape "%zz")"},
             {"ab%4", R"(invalid URL escape "%4")"},
             {"%", R"(invalid URL escape "%")"},
             {"%g1x", R"(invalid URL escape "%g1")"}};
  for (const auto& c : bad) {
    EXPECT_EQ(QueryUnescape(c.in).error().message(), c.want);
    EXPECT_EQ(PathUnescape(c.in).error().message(), c.want);
  }
}

TEST(URL, FormValues) {
  Values v{{"b", {"2", "1"}}, {"a", {"x y"}}, {"c&d", {"\xc3\xa9="}}, {"empty", {""}}};
  // Keys come out sorted, while the values of one key keep their order: b gives 2 and then 1.
  EXPECT_EQ(EncodeForm(v), "a=x+y&b=2&b=1&c%26d=%C3%A9%3D&empty=");
  EXPECT_EQ(EncodeForm({}), "");
  Error err;
  // Bad pairs are skipped and the rest is kept, and err holds the first problem, %zz, not the
  // later semicolon. The empty piece between && adds nothing, and flag without = gets an empty
  // value.
  auto q = ParseQuery("a=1&b=%zz&c;d=2&a=3&&flag&e=x+y%21", &err);
  EXPECT_EQ(err.message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(q["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(q["e"], (std::vector<std::string>{"x y!"}));
  // count looks without inserting a key.
  EXPECT_EQ(q.count("b"), 0u);
  EXPECT_EQ(q.count("c"), 0u);
  Error semi;
  ParseQuery("x=1;y=2", &semi);
  EXPECT_EQ(semi.message(), "invalid semicolon separator in query");
}

TEST(URL, CleanPath) {
  // A leading .. is kept in a relative path but dropped at the root. In
  // abc/def/../../../ghi/jkl/../../../mno the first three .. remove def and abc and leave one ..,
  // the next three remove jkl and ghi and add another, giving ../../mno. Three dots are an
  // ordinary name, and an empty result becomes a single dot.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/../etc/passwd", "/etc/passwd"},
      {"a/...", "a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
