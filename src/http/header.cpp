#include "http/header.h"

#include <algorithm>

namespace vostrel::http {
namespace {
inline unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
}  // namespace

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 32) >= 'a' && (c | 32) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool ValidHeaderName(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!IsTokenChar(c)) return false;
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  if (!ValidHeaderName(key)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c -= 32;
    else if (!upper && c >= 'A' && c <= 'Z') c += 32;
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  static const std::vector<std::string> kEmpty;
  auto it = m_.find(key);
  return it == m_.end() ? kEmpty : it->second;
}

// One walk down the tree per call: every request and answer sets a few.
void Header::Set(std::string_view key, std::string_view value) {
  auto it = m_.lower_bound(key);
  if (it == m_.end() || m_.key_comp()(key, it->first)) {
    std::vector<std::string> vals;
    vals.emplace_back(value);
    m_.emplace_hint(it, CanonicalHeaderKey(key), std::move(vals));
  } else {
    it->second.assign(1, std::string(value));
  }
}

void Header::Add(std::string_view key, std::string_view value) {
  auto it = m_.lower_bound(key);
  if (it == m_.end() || m_.key_comp()(key, it->first)) {
    std::vector<std::string> vals;
    vals.emplace_back(value);
    m_.emplace_hint(it, CanonicalHeaderKey(key), std::move(vals));
  } else {
    it->second.emplace_back(value);
  }
}

void Header::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

}  // namespace vostrel::http
