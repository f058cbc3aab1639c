#pragma once
// Header fields: a case-insensitive multi-map whose keys are kept in
// canonical form ("content-type" -> "Content-Type").
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::http {

struct CaseLess {
  using is_transparent = void;  // NOLINT(readability-identifier-naming): the library looks for it
  bool operator()(std::string_view a, std::string_view b) const;
};
bool EqualFold(std::string_view a, std::string_view b);

// Canonical form of a header name; a name with bytes that are not token
// characters is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);
bool ValidHeaderName(std::string_view key);
// A token character of a header name or parameter.
bool IsTokenChar(unsigned char c);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, CaseLess>;

  // The first value, or "" when absent.
  std::string Get(std::string_view key) const;
  // Every value (empty when absent).
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const { return m_.find(key) != m_.end(); }
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  void Clear() { m_.clear(); }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

 private:
  Map m_;
};

}  // namespace vostrel::http
