/*
 * Compiles a small template language into a tree and renders it with each value escaped for the
 * spot it lands in. Parse splits the text into literals, substitutions and ifs, then Analyze walks
 * the tree with a small HTML and script scanner whose state, a Ctx, says where each substitution
 * stands and so which escaper it gets. That choice is stored in the node, so Execute only looks up
 * values and applies it. A substitution in a spot with no escaper, or branches that end in
 * different contexts, fail the parse and not the render. The escapers decode UTF-8 themselves and
 * replace invalid bytes.
 */
#include "filestore/template.h"

#include <cstdio>

#include "base/strings.h"

namespace vostrel::filestore {

// ---- escapers ----

namespace {

// The next code point of s at i (advancing i), or U+FFFD for an invalid byte.
char32_t NextRune(std::string_view s, size_t& i) {
  // The caller makes sure that i is below s.size(). For E2 82 AC the length is 3, the first byte
  // gives 2, and adding six bits from each following byte gives 0x82 and then 0x20AC.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // Catches a stray continuation byte, a first byte above F4 and a sequence cut off by the end of
  // the text.
  if (len == 0 || b > 0xF4 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) {
    auto n = static_cast<unsigned char>(s[i + k]);
    if ((n & 0xC0) != 0x80) {
      // Skips only the first byte, so the one that broke the sequence is read again by itself: C3
      // followed by a double quote gives U+FFFD and then the quote, which the caller can still
      // escape.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (n & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 AF decodes to 0x2F, a slash, but two-byte forms start at 0x80, so it is refused and cannot
  // pass as a slash.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

// The reverse of NextRune, which has already ruled out surrogates and values that are too large;
// nothing is checked here.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsAlnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only BMP code points come here; the buffer still fits any char32_t.
void AppendHex4(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  out += buf;
}

// Works on one byte, so a character of several UTF-8 bytes takes several calls: C3 A9 becomes
// "%C3%A9".
void AppendPct(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII only and independent of the locale; other bytes pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// NUL is replaced too, although it is valid UTF-8. The result can be longer than the input, since
// one bad byte becomes the three bytes of U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = NextRune(s, i);
    AppendRune(out, c == 0 ? 0xFFFD : c);
  }
  return out;
}

// Covers both kinds of quote, so one form serves text and quoted attribute values. Going byte by
// byte is enough, as bytes of multi-byte characters are 0x80 or more and match no case. Applying
// it twice escapes the ampersands again.
std::string EscapeHTML(std::string_view in) {
  std::string s = ValidUTF8(in), out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string EscapeJSString(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size();) {
    char32_t c = NextRune(in, i);
    if (c == 0) c = 0xFFFD;
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '/':
        out += "\\/";
        continue;
      default:
        break;
    }
    // Quotes, markup, template-literal and HTML-attribute specials, controls
    // and the two line separators that end a script line.
    if (c < 0x20 || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '&' || c == '=' || c == '$' ||
        c == '+' || c == 0x7F || c == 0x2028 || c == 0x2029) {
      AppendHex4(out, c);
      continue;
    }
    AppendRune(out, c);
  }
  return out;
}

std::string EscapeJSValue(std::string_view s) { return "\"" + EscapeJSString(s) + "\""; }

// Everything in ASCII except letters and digits becomes a hex escape. The space after the digits
// ends the escape: "a;b" gives "a\3b b", and without the space the b would be read as a third
// digit.
std::string EscapeCSS(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    char32_t c = NextRune(in, i);
    if (c == 0) c = 0xFFFD;
    if (IsAlnum(c) || c >= 0x80) {
      AppendRune(out, c);
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\%x ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// For a value that is one piece of a URL: separators are encoded, so "a b/c" becomes "a%20b%2Fc"
// and cannot add a path step or a parameter. A percent sign is encoded as well, so text that is
// already encoded gets encoded again.
std::string EscapeURLPart(std::string_view in) {
  std::string s = ValidUTF8(in), out;
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (IsAlnum(b) || b == '-' || b == '.' || b == '_' || b == '~') out.push_back(ch);
    else AppendPct(out, b);
  }
  return out;
}

// For a value that begins a URL and may be a whole one, so separators are kept. The result can
// still contain "&", so it needs EscapeHTML before it goes into an attribute, which Escape
// applies.
std::string FilterURL(std::string_view in) {
  std::string s = ValidUTF8(in);
  // A scheme is what precedes the first ":" that comes before any "/", "?" or "#".
  auto colon = s.find(':');
  auto delim = s.find_first_of("/?#");
  // In "a/b:c" the slash comes first, so the colon is part of a path and the text passes as a
  // relative link.
  if (colon != std::string::npos && (delim == std::string::npos || colon < delim)) {
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) scheme.push_back(Lower(s[i]));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "about:invalid#unsafe";
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // An escape that is already complete is kept, so "%2F" stays as it is, while the lone sign in
    // "100%" becomes "%25".
    if (b == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back('%');
      continue;
    }
    bool keep =
        IsAlnum(b) || std::string_view("-._~:/?#[]@!$&()*+,;=").find(static_cast<char>(b)) != std::string_view::npos;
    if (keep) out.push_back(static_cast<char>(b));
    else AppendPct(out, b);
  }
  return out;
}

// ---- parsing and context analysis ----

enum class Esc { kHTML, kURL, kURLPart, kJSValue, kJSString, kCSS, kJSAttrValue, kJSAttrString };

// One piece of the parsed template. An if owns its two branches, so the whole tree is freed from
// its root.
struct Template::Node {
  enum class Kind { kText, kSubst, kIf } kind = Kind::kText;
  std::string text;  // kText: the literal; kSubst/kIf: the field name
  // Set by Analyze after parsing and used for kSubst only.
  Esc esc = Esc::kHTML;
  bool negate = false;
  std::vector<std::unique_ptr<Node>> then_, else_;  // NOLINT(readability-identifier-naming): else is a keyword
};

namespace {

using NodeList = std::vector<std::unique_ptr<Template::Node>>;

// Where the scanner stands in the HTML. A finished template must end in kText.
enum class St {
  kText,
  kTagOpen,
  kTagName,
  kTag,
  kAttrName,
  kAfterAttrName,
  kBeforeValue,
  kAttrValue,
  kScript,
  kStyle,
  kComment
};
// What the browser will read an attribute's value as, which decides the escaper.
enum class AttrKind { kNormal, kURL, kJS, kCSS };

// The scanner's whole memory. It is copied for each branch of an if and compared field by field
// afterwards, so a new field also becomes a condition that both branches must agree on.
struct Ctx {
  St st = St::kText;
  char quote = 0;  // of the attribute value
  AttrKind kind = AttrKind::kNormal;
  // Whether the attribute value already holds some text or a substitution; a URL value that comes
  // later is only a part of the URL.
  bool url_started = false;
  bool end_tag = false;
  std::string tag, attr;
  char js_quote = 0;   // inside a script string: its quote
  int js_comment = 0;  // 1 line comment, 2 block comment
  bool operator==(const Ctx&) const = default;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The text in what must be lower case, as only s is folded, and at must not be past the end of s.
bool StartsWithNoCase(std::string_view s, size_t at, std::string_view what) {
  if (s.size() - at < what.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (Lower(s[at + i]) != what[i]) return false;
  return true;
}

// Expects the name in lower case, as Advance collects it. A name starting with "on" and longer
// than that, such as "onclick", counts as script.
AttrKind KindOf(std::string_view name) {
  if (name.size() > 2 && name.substr(0, 2) == "on") return AttrKind::kJS;
  if (name == "style") return AttrKind::kCSS;
  for (std::string_view u : {"href", "src", "action", "formaction", "poster", "cite", "data", "background"})
    if (name == u) return AttrKind::kURL;
  return AttrKind::kNormal;
}

// One character of script text (in a <script> element or an on* attribute).
void JSStep(Ctx& c, std::string_view s, size_t& i) {
  char ch = s[i];
  if (c.js_comment == 1) {
    if (ch == '\n') c.js_comment = 0;
  } else if (c.js_comment == 2) {
    // Both characters are consumed together, so the slash is not read again as the start of a new
    // comment.
    if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
      c.js_comment = 0;
      ++i;
    }
  } else if (c.js_quote) {
    // Skips the escaped character along with the backslash, so an escaped quote does not end the
    // string.
    if (ch == '\\') ++i;
    else if (ch == c.js_quote) c.js_quote = 0;
  } else if (ch == '"' || ch == '\'' || ch == '`') {
    c.js_quote = ch;
  } else if (ch == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
    c.js_comment = s[i + 1] == '/' ? 1 : 2;
    ++i;
  }
  ++i;
}

// Chooses what follows the ">": an opening script or style tag leads into its raw content, any
// other tag back to text.
void EndTag(Ctx& c) {
  if (!c.end_tag && c.tag == "script") c.st = St::kScript;
  else if (!c.end_tag && c.tag == "style") c.st = St::kStyle;
  else c.st = St::kText;
  // Nothing of the tag matters past its end: branches that wrote different
  // tags meet in the same context.
  St st = c.st;
  c = Ctx{};
  c.st = st;
}

// Moves c over one piece of literal text. The context carries over from piece to piece, so a piece
// may end in the middle of an attribute value and the next go on from there. Steps that change the
// state without moving i have the same character read again in the new state.
bool Advance(Ctx& c, std::string_view s, std::string* err) {
  for (size_t i = 0; i < s.size();) {
    char ch = s[i];
    switch (c.st) {
      case St::kText:
        if (ch == '<') {
          if (s.substr(i, 4) == "<!--") {
            c.st = St::kComment;
            i += 4;
            continue;
          }
          c.st = St::kTagOpen;
        }
        ++i;
        break;
      case St::kComment:
        if (s.substr(i, 3) == "-->") {
          c.st = St::kText;
          i += 3;
          continue;
        }
        ++i;
        break;
      case St::kTagOpen:
        // Any character after "<" starts a tag here, so a bare "<" in the template's text has to
        // be written as an entity.
        c.end_tag = ch == '/';
        if (c.end_tag) ++i;
        c.tag.clear();
        c.st = St::kTagName;
        break;
      case St::kTagName:
        // Left unread, so that kTag sees a ">" and ends the tag.
        if (IsSpace(ch) || ch == '/' || ch == '>') {
          c.st = St::kTag;
          break;
        }
        c.tag.push_back(Lower(ch));
        ++i;
        break;
      case St::kTag:
        if (ch == '>') {
          EndTag(c);
        } else if (!IsSpace(ch) && ch != '/') {
          c.attr.clear();
          c.st = St::kAttrName;
          continue;
        }
        ++i;
        break;
      case St::kAttrName:
        if (ch == '=') c.st = St::kBeforeValue;
        else if (IsSpace(ch)) c.st = St::kAfterAttrName;
        else if (ch == '>') EndTag(c);
        else if (ch == '/') c.st = St::kTag;
        else c.attr.push_back(Lower(ch));
        ++i;
        break;
      case St::kAfterAttrName:
        if (ch == '=') {
          c.st = St::kBeforeValue;
        } else if (ch == '>') {
          EndTag(c);
        } else if (!IsSpace(ch)) {
          c.attr.clear();
          c.st = St::kAttrName;
          continue;
        }
        ++i;
        break;
      case St::kBeforeValue:
        // The value's fields are reset for each attribute. Only quoted values are accepted,
        // because EscapeHTML leaves spaces alone and a space would end an unquoted value.
        if (ch == '"' || ch == '\'') {
          c.quote = ch;
          c.kind = KindOf(c.attr);
          c.url_started = false;
          c.js_quote = 0;
          c.js_comment = 0;
          c.st = St::kAttrValue;
        } else if (!IsSpace(ch)) {
          *err = "unquoted value of attribute \"" + c.attr + "\"";
          return false;
        }
        ++i;
        break;
      case St::kAttrValue:
        // Tested before the script step, since the HTML quote ends the value whatever the script
        // inside it is doing.
        if (ch == c.quote) {
          c.st = St::kTag;
          ++i;
          break;
        }
        c.url_started = true;
        if (c.kind == AttrKind::kJS) JSStep(c, s, i);
        else ++i;
        break;
      case St::kScript:
        // Tested before JSStep because a browser looks for the closing tag without regard to
        // script strings.
        if (StartsWithNoCase(s, i, "</script")) {
          if (c.js_quote || c.js_comment == 2) {
            *err = "script ends inside a string or comment";
            return false;
          }
          // Only the "<" is consumed; the tag states then read "/script" as an end tag, and EndTag
          // returns to text.
          c.st = St::kTagOpen;
          ++i;
          break;
        }
        JSStep(c, s, i);
        break;
      case St::kStyle:
        if (StartsWithNoCase(s, i, "</style")) {
          c.st = St::kTagOpen;
          ++i;
          break;
        }
        ++i;
        break;
    }
  }
  return true;
}

// The escaper for a substitution in context c (advancing c past it).
bool EscFor(Ctx& c, Esc* out, std::string* err) {
  switch (c.st) {
    case St::kText:
      *out = Esc::kHTML;
      return true;
    case St::kStyle:
      *out = Esc::kCSS;
      return true;
    case St::kScript:
      // A comment has no escaper, so this leads to the error below.
      if (c.js_comment) break;
      *out = c.js_quote ? Esc::kJSString : Esc::kJSValue;
      return true;
    case St::kAttrValue:
      switch (c.kind) {
        case AttrKind::kNormal:
          *out = Esc::kHTML;
          return true;
        case AttrKind::kCSS:
          *out = Esc::kCSS;
          return true;
        // In an action of "/v1/store/f/" followed by a file id the id comes after text and is
        // encoded as a part; a link that is the whole value is filtered as a URL. Either way the
        // value has now started.
        case AttrKind::kURL:
          *out = c.url_started ? Esc::kURLPart : Esc::kURL;
          c.url_started = true;
          return true;
        case AttrKind::kJS:
          if (c.js_comment) break;
          *out = c.js_quote ? Esc::kJSAttrString : Esc::kJSAttrValue;
          return true;
      }
      break;
    default:
      break;
  }
  *err = "substitution in a place that cannot be escaped (tag, attribute name, comment)";
  return false;
}

// Fills in the escaper of each substitution in document order and leaves c at the context after
// the last node.
bool Analyze(NodeList& nodes, Ctx& c, std::string* err) {
  for (auto& n : nodes) {
    switch (n->kind) {
      case Template::Node::Kind::kText:
        if (!Advance(c, n->text, err)) return false;
        break;
      case Template::Node::Kind::kSubst:
        if (!EscFor(c, &n->esc, err)) {
          *err += ": ." + n->text;
          return false;
        }
        break;
      case Template::Node::Kind::kIf: {
        // Both branches start from the same context. Without an else, b stays as it was, so the
        // then branch must come back to where it began: an if that only opens an attribute's quote
        // is refused. Since the two ends are equal, either can carry on.
        Ctx a = c, b = c;
        if (!Analyze(n->then_, a, err) || !Analyze(n->else_, b, err)) return false;
        if (!(a == b)) {
          *err = "the branches of {{if ." + n->text + "}} end in different contexts";
          return false;
        }
        c = a;
        break;
      }
    }
  }
  return true;
}

// The white space IsSpace names, for Trim.
constexpr std::string_view kSpace = " \t\n\r\f";

// Accepts a dot followed by letters, digits or underscores, so ".Name" gives "Name" and a lone dot
// is refused. On failure out is left alone.
bool FieldName(std::string_view s, std::string* out) {
  if (s.size() < 2 || s[0] != '.') return false;
  for (char ch : s.substr(1))
    if (!IsAlnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
  *out = std::string(s.substr(1));
  return true;
}

std::string Text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return std::to_string(std::get<int64_t>(v));
}

// A missing name, empty text, false and 0 count as false; any other value counts as true, even the
// text "0".
bool Truthy(const Values& vals, const std::string& name) {
  auto it = vals.find(name);
  if (it == vals.end()) return false;
  const Value& v = it->second;
  if (auto* s = std::get_if<std::string>(&v)) return !s->empty();
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::get<int64_t>(v) != 0;
}

std::string Escape(Esc e, const Value* v) {
  // A missing value is empty text, but in a bare script spot it has to be an empty string literal,
  // or "let x = ;" would break the whole script. Inside an attribute its quotes are written as
  // entities.
  if (!v)
    return e == Esc::kJSValue || e == Esc::kJSAttrValue ? std::string(e == Esc::kJSValue ? "\"\"" : "&#34;&#34;")
                                                        : std::string();
  std::string t = Text(*v);
  bool literal = !std::holds_alternative<std::string>(*v);  // numbers and booleans stay bare in script
  switch (e) {
    case Esc::kHTML:
      return EscapeHTML(t);
    case Esc::kURL:
      return EscapeHTML(FilterURL(t));
    case Esc::kURLPart:
      // No HTML escaping is needed here: letters, digits, "-._~" and percent codes are all that
      // can come out.
      return EscapeURLPart(t);
    case Esc::kJSValue:
      return literal ? t : EscapeJSValue(t);
    case Esc::kJSString:
      return EscapeJSString(t);
    case Esc::kCSS:
      return EscapeCSS(t);
    case Esc::kJSAttrValue:
      // Script escaping goes first and HTML second, because the browser undoes them in the reverse
      // order.
      return EscapeHTML(literal ? t : EscapeJSValue(t));
    case Esc::kJSAttrString:
      return EscapeHTML(EscapeJSString(t));
  }
  return {};
}

void Run(const NodeList& nodes, const Values& vals, std::string& out) {
  for (const auto& n : nodes) {
    switch (n->kind) {
      case Template::Node::Kind::kText:
        out += n->text;
        break;
      case Template::Node::Kind::kSubst: {
        auto it = vals.find(n->text);
        out += Escape(n->esc, it == vals.end() ? nullptr : &it->second);
        break;
      }
      case Template::Node::Kind::kIf:
        // Takes the then branch when the two differ: a true value without "not", or a false one
        // with it.
        Run(Truthy(vals, n->text) != n->negate ? n->then_ : n->else_, vals, out);
        break;
    }
  }
}

}  // namespace

// Defined here, where Node is a complete type, which deleting the tree requires.
Template::~Template() = default;

// Returns null with the reason in err, which may be null, on the first error. Actions are a field
// name, "if", "if not", "else" and "end", with white space around them ignored.
std::unique_ptr<Template> Template::Parse(std::string_view text, std::string* err) {
  std::string dummy;
  if (!err) err = &dummy;
  std::unique_ptr<Template> t(new Template());
  // The open ifs: the list being filled and the if node whose branch it is.
  struct Frame {
    NodeList* list;
    Node* node;
    bool in_else;
  };
  // The bottom frame is the root list and belongs to no if, so a size of 1 means that none is
  // open.
  std::vector<Frame> stack{{&t->root_, nullptr, false}};
  size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find("{{", pos);
    auto lit = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (!lit.empty()) {
      auto n = std::make_unique<Node>();
      n->text = std::string(lit);
      stack.back().list->push_back(std::move(n));
    }
    if (open == std::string_view::npos) break;
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      *err = "unclosed action";
      return nullptr;
    }
    std::string_view act = Trim(text.substr(open + 2, close - open - 2), kSpace);
    pos = close + 2;
    std::string name;
    // Both close the current branch. "else" then opens a frame for the same node's other list,
    // while "end" leaves the enclosing list on top.
    if (act == "end" || act == "else") {
      if (stack.size() < 2) {
        *err = "{{" + std::string(act) + "}} without {{if}}";
        return nullptr;
      }
      Frame top = stack.back();
      stack.pop_back();
      if (act == "else") {
        if (top.in_else) {
          *err = "second {{else}}";
          return nullptr;
        }
        stack.push_back({&top.node->else_, top.node, true});
      }
      continue;
    }
    if (act.substr(0, 3) == "if ") {
      std::string_view cond = Trim(act.substr(3), kSpace);
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::kIf;
      if (cond.substr(0, 4) == "not ") {
        n->negate = true;
        cond = Trim(cond.substr(4), kSpace);
      }
      if (!FieldName(cond, &n->text)) {
        *err = "bad condition: " + std::string(act);
        return nullptr;
      }
      // Taken before the move; the node itself stays where it is, so the pointer and the address
      // of its lists remain valid as the parent list grows.
      Node* raw = n.get();
      stack.back().list->push_back(std::move(n));
      stack.push_back({&raw->then_, raw, false});
      continue;
    }
    if (!FieldName(act, &name)) {
      *err = "bad action: " + std::string(act);
      return nullptr;
    }
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::kSubst;
    n->text = name;
    stack.back().list->push_back(std::move(n));
  }
  if (stack.size() != 1) {
    *err = "{{if}} without {{end}}";
    return nullptr;
  }
  Ctx c;
  // Runs last, since it needs the finished tree. Without it each substitution would keep the
  // default HTML escaper, which is wrong in scripts and links.
  if (!Analyze(t->root_, c, err)) return nullptr;
  if (c.st != St::kText) {
    *err = "template ends inside a tag, script, style or comment";
    return nullptr;
  }
  return t;
}

// Changes nothing in the template, so one parsed template can serve several threads at once. Names
// missing from values raise no error.
std::string Template::Execute(const Values& values) const {
  std::string out;
  out.reserve(8192);
  Run(root_, values, out);
  return out;
}

}  // namespace vostrel::filestore
