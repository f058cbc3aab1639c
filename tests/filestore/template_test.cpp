// The context-escaping renderer: each context gets its own escaper, and
// templates that would put a value where no escaper can hold it are refused.
#include "filestore/template.h"

#include <gtest/gtest.h>

namespace vostrel::filestore {
namespace {

// Parse gives null and fills err when it refuses a template. The failure is recorded and an empty
// string returned, so a loop over cases carries on to the next one.
std::string Render(std::string_view tpl, const Values& v) {
  std::string err;
  auto t = Template::Parse(tpl, &err);
  EXPECT_TRUE(t) << err;
  return t ? t->Execute(v) : "";
}

// One value is put through six places. Text and quoted attributes get entities; a piece of a URL
// is percent-encoded, its slash included. A bare script value brings its own quotes, while one
// inside a quoted string does not. CSS escapes end in a space so that a following hex digit isn't
// read as part of them.
TEST(Template, EscapesForEachContext) {
  const std::string hostile = "\"><script>alert('x')</script>&";
  struct Case {
    std::string tpl, want;
  } cases[] = {
      {"<p>{{.V}}</p>", "<p>&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;</p>"},
      {"<a title=\"{{.V}}\">", "<a title=\"&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;\">"},
      {"<a href=\"/f/{{.V}}\">", "<a href=\"/f/%22%3E%3Cscript%3Ealert%28%27x%27%29%3C%2Fscript%3E%26\">"},
      {"<script>var a = {{.V}};</script>",
       "<script>var a = \"\\u0022\\u003e\\u003cscript\\u003ealert(\\u0027x\\u0027)\\u003c\\/script\\u003e\\u0026\";"
       "</script>"},
      {"<script>var a = 'p{{.V}}';</script>",
       "<script>var a = 'p\\u0022\\u003e\\u003cscript\\u003ealert(\\u0027x\\u0027)\\u003c\\/script\\u003e\\u0026';"
       "</script>"},
      {"<style>p{font-family:{{.V}}}</style>",
       "<style>p{font-family:\\22 \\3e \\3c script\\3e alert\\28 \\27 x\\27 \\29 \\3c \\2f script\\3e \\26 }</style>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.tpl, {{"V", hostile}}), c.want) << c.tpl;
}

// Here the placeholder is the entire URL, so its scheme is checked, in whatever case it is
// written; in the test above it only followed a fixed "/f/". Refused URLs are replaced as a whole.
TEST(Template, WholeURLsKeepOnlySafeSchemes) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"javascript:alert(1)", "about:invalid#unsafe"},
      {"JaVaScRiPt:alert(1)", "about:invalid#unsafe"},
      {"data:text/html,<b>", "about:invalid#unsafe"},
      {"https://edge.example/store/dl/x?dt=a.b&ct=c", "https://edge.example/store/dl/x?dt=a.b&amp;ct=c"},
      {"/v1/store/dl/x?pt=a b\"", "/v1/store/dl/x?pt=a%20b%22"},
      {"/p/100%25/%zz", "/p/100%25/%25zz"},
  };
  // Escapes that are already valid stay as they are, so "%25" isn't encoded twice, while the stray
  // "%" of "%zz" becomes "%25". HTML escaping comes after that and turns "&" into "&amp;".
  for (const auto& c : cases) EXPECT_EQ(Render("<img src=\"{{.U}}\">", {{"U", c.url}}), "<img src=\"" + c.want + "\">");
}

TEST(Template, ConditionsAndValueKinds) {
  // A non-empty string counts as true. In a script, numbers and booleans are written bare, without
  // the quotes that strings get.
  auto out = Render("{{if .A}}a{{else}}b{{end}}{{if not .B}}!{{end}}<script>x={{.N}};y={{.T}};</script>",
                    {{"A", std::string("yes")}, {"B", false}, {"N", int64_t{42}}, {"T", true}});
  EXPECT_EQ(out, "a!<script>x=42;y=true;</script>");
  // A name with no value is no error: it is false in a condition and empty in text.
  EXPECT_EQ(Render("{{if .Missing}}x{{end}}<p>{{.Missing}}</p>", {}), "<p></p>");
}

TEST(Template, InvalidUTF8AndNULBecomeReplacementCharacters) {
  // The explicit length of 4 is needed because the NUL would end the string early. The bytes 0xff
  // and 0x00 give one replacement character each.
  EXPECT_EQ(Render("<p>{{.V}}</p>", {{"V", std::string("a\xff\x00z", 4)}}), "<p>a\xEF\xBF\xBD\xEF\xBF\xBDz</p>");
  // U+2028 is a line separator that JavaScript has treated as a line end inside string literals,
  // so it is written as an escape.
  EXPECT_EQ(EscapeJSString("\xE2\x80\xA8"), "\\u2028");
}

TEST(Template, RefusesUnescapablePlaces) {
  // These are refused while parsing, before a value is known, so no choice of value can make one
  // of them render.
  const char* bad[] = {
      "<a href={{.V}}>",                            // unquoted attribute
      "<{{.V}}>",                                   // tag name
      "<a {{.V}}=\"1\">",                           // attribute name
      "<!-- {{.V}} -->",                            // comment
      "<script>// {{.V}}\n</script>",               // script comment
      "{{if .A}}<a title=\"{{else}}<b>{{end}}\">",  // branches end in different contexts
      "<p title=\"x",                               // ends inside a tag
      "{{if .A}}x",                                 // unclosed if
      "{{end}}",                                    // end without if
      "{{.V | html}}",                              // unknown action
      "{{if .A}}{{else}}{{else}}{{end}}",           // second else
  };
  for (const char* t : bad) {
    std::string err;
    EXPECT_EQ(Template::Parse(t, &err), nullptr) << t;
    EXPECT_FALSE(err.empty()) << t;
  }
}

TEST(Template, EventAttributesAreScript) {
  // Two escapers apply in a fixed order: first the value becomes a quoted script string, then that
  // string's quotes become &#34; for the attribute. The browser undoes them in reverse, so
  // swapping the order would break the script string.
  EXPECT_EQ(Render("<a onclick=\"go({{.V}})\">", {{"V", std::string("');x('")}}),
            "<a onclick=\"go(&#34;\\u0027);x(\\u0027&#34;)\">");
}

}  // namespace
}  // namespace vostrel::filestore
