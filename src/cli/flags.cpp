/*
 * Parses command-line arguments against flags registered beforehand and writes each value into
 * storage the set owns. Registration returns a pointer that already holds the default; Parse later
 * fills it through the matching entry of flags_, so read it once Parse has returned true. A secret
 * is a pair of ordinary string flags, and ResolveSecret picks between them after parsing. Parse
 * errors go through fail, which prints the message and then the listing.
 */
#include "cli/flags.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ops/url.h"

namespace vostrel::cli {

// Each value has its own heap cell, so the returned pointer stays good while strings_ grows; it
// dies with the set.
std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  strings_.push_back(std::make_unique<std::string>(def));
  flags_[name] = Flag{Flag::Kind::kString, std::move(usage), def, strings_.back().get()};
  return strings_.back().get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  bools_.push_back(std::make_unique<bool>(def));
  Flag f{Flag::Kind::kBool, std::move(usage), def ? "true" : "false"};
  f.b = bools_.back().get();
  flags_[name] = f;
  return f.b;
}

int* FlagSet::Int(const std::string& name, int def, std::string usage) {
  ints_.push_back(std::make_unique<int>(def));
  Flag f{Flag::Kind::kInt, std::move(usage), std::to_string(def)};
  f.i = ints_.back().get();
  flags_[name] = f;
  return f.i;
}

FlagSet::Secret FlagSet::SecretString(const std::string& name, std::string usage) {
  Secret s{name, String(name, "", usage), nullptr};
  // The mark has to follow String, which replaces the whole entry. The -file flag stays unmarked,
  // since its value is a path and needs no warning.
  flags_[name].secret = true;
  s.file = String(name + "-file", "", "read the " + name + " from this file (- for standard input)");
  return s;
}

Result<std::string> ResolveSecret(const FlagSet::Secret& s, std::istream& in) {
  if (!s.file->empty() && !s.value->empty()) return Fail("--" + s.name + " and --" + s.name + "-file are exclusive");
  if (s.file->empty()) return *s.value;
  std::string text;
  if (*s.file == "-") {
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  } else {
    std::ifstream f(*s.file, std::ios::binary);
    if (!f) return Fail("read " + *s.file + ": " + std::strerror(errno));
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  // Takes off one line break at most: "key\r\n" gives "key", while "key\n\n" keeps one newline.
  if (text.ends_with("\n")) text.pop_back();
  if (text.ends_with("\r")) text.pop_back();
  return text;
}

void FlagSet::PrintDefaults() const {
  err_ << "Usage of " << name_ << ":\n";
  for (auto& [name, f] : flags_) {
    err_ << "  -" << name;
    if (f.kind == Flag::Kind::kString) err_ << " string";
    if (f.kind == Flag::Kind::kInt) err_ << " int";
    err_ << "\n    \t" << f.usage;
    bool zero = f.def.empty() || f.def == "false" || f.def == "0";
    if (!zero) err_ << (f.kind == Flag::Kind::kString ? " (default \"" + f.def + "\")" : " (default " + f.def + ")");
    err_ << "\n";
  }
}

bool FlagSet::fail(const std::string& msg) {
  err_ << msg << "\n";
  PrintDefaults();
  return false;
}

bool FlagSet::set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Flag::Kind::kString:
      *f.s = value;
      return true;
    case Flag::Kind::kBool:
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
        *f.b = true;
        return true;
      }
      if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" || value == "False") {
        *f.b = false;
        return true;
      }
      return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
    case Flag::Kind::kInt: {
      int v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character that does not fit, so the end pointer is checked
      // too: "12x" reads 12 but stops short and is refused. On failure the flag keeps its old
      // value.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty())
        return fail("invalid value \"" + value + "\" for flag -" + name + ": parse error");
      *f.i = v;
      return true;
    }
  }
  return false;
}

// Flags set before a failure keep their new values, so a false return can leave the set half
// filled.
bool FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is a plain argument here, though it is accepted as a flag's value.
    if (a.size() < 2 || a[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return true;
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return true;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string name = body, value;
    bool has_value = false;
    // Splits at the first '=' only: --url=a?b=c gives the name url and the value a?b=c.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        PrintDefaults();
        return false;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A bare boolean does not take the next argument: in "-v false", v becomes true and "false"
    // ends the flags.
    if (f.kind == Flag::Kind::kBool && !has_value) {
      *f.b = true;
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" gives -5 and a -file flag can
    // be given "-".
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (!set(f, name, value)) return false;
    if (f.secret && !value.empty()) WarnInline(name, value);
  }
  return true;
}

// Arguments are readable by every user of the host (ps, /proc) and stay in
// the shell's history.
void FlagSet::WarnInline(const std::string& name, const std::string& value) const {
  // The name's ending marks a URL flag. It goes without a warning only if it parses and holds no
  // password; a value that fails to parse is still warned about.
  if (name.ends_with("url")) {
    auto u = ops::ParseURL(value);
    if (u && (!u->has_password || u->password.empty())) return;
  }
  err_ << "warning: --" << name << " on the command line is visible to other users of this host (ps) and "
       << "stays in the shell history; use --" << name << "-file PATH (- reads standard input)\n";
}

}  // namespace vostrel::cli
