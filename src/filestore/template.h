#pragma once
// A small HTML template language whose substitutions are escaped for the
// place they stand in. The template is parsed once and its contexts are
// worked out then: every {{.Field}} is bound to one escaper (HTML text,
// attribute value, URL, URL part, script value, script string, CSS), so a
// hostile value can never leave the context it was written into.
//
// Syntax: {{.Name}}, {{if .Name}} … {{else}} … {{end}}, {{if not .Name}}.
// Rules checked at parse time: attribute values are quoted; no substitution
// inside a tag name, an attribute name or a comment; both branches of an if
// end in the same context; the template ends in HTML text.
//
// Kept free of base/error.h so that the fuzz target (clang 14) builds it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vostrel::filestore {

using Value = std::variant<std::string, bool, int64_t>;
using Values = std::map<std::string, Value, std::less<>>;

class Template {
 public:
  // A parsed template, or null with the reason in *err.
  static std::unique_ptr<Template> Parse(std::string_view text, std::string* err);
  ~Template();

  // Fields missing from values render as empty text / false.
  std::string Execute(const Values& values) const;

  struct Node;

 private:
  Template() = default;
  std::vector<std::unique_ptr<Node>> root_;
};

// The escapers, exposed for the tests. Every one first replaces bytes that
// are not valid UTF-8 (and NUL) with U+FFFD.
std::string EscapeHTML(std::string_view s);
std::string EscapeJSValue(std::string_view s);   // a quoted script string literal
std::string EscapeJSString(std::string_view s);  // the inside of a script string literal
std::string EscapeCSS(std::string_view s);
std::string FilterURL(std::string_view s);      // a whole URL: safe schemes only, normalised
std::string EscapeURLPart(std::string_view s);  // one path or query component
std::string ValidUTF8(std::string_view s);

}  // namespace vostrel::filestore
