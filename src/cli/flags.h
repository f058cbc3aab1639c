#pragma once
// The command line's flag sets: "-name value", "--name=value", booleans
// alone; parsing stops at the first argument that is not a flag. Errors and
// the listing go to the set's error stream; the caller exits 2 on failure.
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace vostrel::cli {

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int* Int(const std::string& name, int def, std::string usage);
  // A secret: --name VALUE, or --name-file PATH, where "-" reads standard
  // input, so the secret need not stand in the shell history or the process
  // list. Parse warns when the secret itself was given on the command line
  // (for a URL: one that holds a password).
  struct Secret {
    std::string name;
    std::string* value;
    std::string* file;
  };
  Secret SecretString(const std::string& name, std::string usage);
  // False on a parse error or a help request (both already reported).
  bool Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // The heading and every flag, by name, with its usage and default.
  void PrintDefaults() const;

 private:
  struct Flag {
    enum class Kind { kString, kBool, kInt } kind;
    std::string usage, def;
    std::string* s = nullptr;
    bool* b = nullptr;
    int* i = nullptr;
    bool secret = false;
  };
  bool fail(const std::string& msg);
  void WarnInline(const std::string& name, const std::string& value) const;
  bool set(Flag& f, const std::string& name, const std::string& value);
  std::string name_;
  std::ostream& err_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int>> ints_;
  std::vector<std::string> rest_;
};

// The secret's text: the flag's value, else the file's (or standard input's)
// content without its final line break; both given is an error.
Result<std::string> ResolveSecret(const FlagSet::Secret& s, std::istream& in);

}  // namespace vostrel::cli
