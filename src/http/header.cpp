/*
 * Checks, compares and normalises header names, and keeps a list of values under each name. Two
 * tables filled at compile time hold the character rules, and the name functions look bytes up in
 * them. Set and Add share one lookup and store a new name in the form CanonicalHeaderKey gives;
 * for a name already there, Set replaces the list and Add extends it.
 */
#include "http/header.h"

#include <algorithm>
#include <array>

namespace vostrel::http {
namespace {
constexpr unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

constexpr bool TokenCharSlow(unsigned char c) {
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

// Header names are checked and compared on every Set and for every field of
// every answer: by table rather than by branches.
constexpr std::array<bool, 256> kToken = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = TokenCharSlow(static_cast<unsigned char>(c));
  return t;
}();
constexpr std::array<unsigned char, 256> kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = Lower(static_cast<unsigned char>(c));
  return t;
}();
}  // namespace

bool IsTokenChar(unsigned char c) { return kToken[c]; }

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The casts matter where char is signed: a byte above 127 would otherwise give a negative
    // index.
    unsigned char x = kLower[static_cast<unsigned char>(a[i])], y = kLower[static_cast<unsigned char>(b[i])];
    if (x != y) return x < y;
  }
  // When the common part matches, the shorter name comes first, so names are equivalent exactly
  // when EqualFold holds.
  return a.size() < b.size();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (kLower[static_cast<unsigned char>(a[i])] != kLower[static_cast<unsigned char>(b[i])]) return false;
  return true;
}

bool ValidHeaderName(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (!kToken[c]) return false;
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // A name with a non-token byte comes back unchanged; a valid one such as content-TYPE becomes
  // Content-Type.
  if (!ValidHeaderName(key)) return out;
  bool upper = true;
  for (char& c : out) {
    unsigned char l = kLower[static_cast<unsigned char>(c)];
    c = static_cast<char>(upper && l >= 'a' && l <= 'z' ? l - 32 : l);
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  auto it = m_.find(key);
  // An absent name and an empty first value look the same to the caller; Values tells them apart.
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  // Static, so the returned reference outlives the call when the name is absent.
  static const std::vector<std::string> kEmpty;
  auto it = m_.find(key);
  return it == m_.end() ? kEmpty : it->second;
}

// One walk down the tree per call: every request and answer sets a few.
void Header::Set(std::string_view key, std::string_view value) {
  auto it = m_.lower_bound(key);
  // lower_bound gives the first key not less than this one. If key is less than that, the name is
  // absent, and the same position serves as the insertion hint.
  if (it == m_.end() || m_.key_comp()(key, it->first)) {
    std::vector<std::string> vals;
    vals.emplace_back(value);
    m_.emplace_hint(it, CanonicalHeaderKey(key), std::move(vals));
  } else {
    // The entry keeps the spelling it was stored under; all earlier values go.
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
