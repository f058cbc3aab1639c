/*
 * Judges whether a page on another host may embed or hot-link, from a request's Origin and Referer
 * values and the tenant's settings. Check reduces those headers to a bare host, lets the site's
 * own host through, then applies the embed switch and the domain list. FrameAncestors turns the
 * same switch and list into header text for the browser, so a change to the matching in one has to
 * be mirrored in the other. The list is parsed again on each call and no state is kept.
 */
#include "embedguard/embedguard.h"

#include <cctype>

#include "base/strings.h"

namespace vostrel::embedguard {
namespace {
std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}
bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}
}  // namespace

// The result is a lower-cased host without user info, port or IPv6 brackets: the authority
// "Shop.example:8443" gives "shop.example". An empty result means that no host could be read.
std::string HostFromOrigin(std::string_view url) {
  if (url.empty()) return "";
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return "";
  // Only an authority after "scheme://" names a host; "null" and paths do not.
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return "";
  rest.remove_prefix(2);
  auto auth = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user info, so an "@" inside that part does not become part of the host.
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return "";
    host = auth.substr(1, close - 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  return Lower(host);
}

std::vector<std::string> ParseDomains(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last entry is closed without a trailing separator.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r' || text[i] == ',') {
      std::string e = Lower(TrimSpace(text.substr(start, i - start)));
      if (e.rfind("https://", 0) == 0) e.erase(0, 8);
      if (e.rfind("http://", 0) == 0) e.erase(0, 7);
      auto slash = e.find('/');
      if (slash != std::string::npos) e.erase(slash);
      if (!e.empty()) out.push_back(e);
      start = i + 1;
    }
  }
  return out;
}

bool DomainAllowed(std::string_view host, const std::vector<std::string>& list) {
  for (auto& d : list) {
    // The added dot keeps the match on a label boundary: "a.shop.example" matches "shop.example",
    // "myshop.example" does not.
    if (host == d || EndsWith(host, "." + d)) return true;
  }
  return false;
}

std::string FrameAncestors(bool enabled, std::string_view allowed) {
  std::string out = "'self'";
  if (!enabled) return out;
  auto list = ParseDomains(allowed);
  // Only a list without entries opens framing to any page; one whose entries are all skipped below
  // still yields just 'self'.
  if (list.empty()) return "*";
  for (const auto& d : list) {
    // The text goes into a header: letters, digits, dots and dashes only.
    bool plain = d.front() != '.' && d.front() != '-';
    for (unsigned char c : d)
      if (!std::isalnum(c) && c != '.' && c != '-') plain = false;
    if (!plain) continue;
    out += " " + d + ":*";
    // An address has no subdomains.
    if (d.find_first_not_of("0123456789.") != std::string::npos) out += " *." + d + ":*";
  }
  return out;
}

std::string Check(std::string_view origin, std::string_view referer, std::string_view host, bool enabled,
                  std::string_view allowed) {
  std::string req = HostFromOrigin(origin);
  if (req.empty()) req = HostFromOrigin(referer);
  // Neither header names a host, as on a direct visit, so there is no other page to judge.
  if (req.empty()) return "";
  // The scheme is put in front so that the same parser drops the port of the request's own host.
  std::string own = Lower(HostFromOrigin("https://" + std::string(host)));
  if (req == own) return "";
  // Covers an IPv6 host given without brackets, which the parser above cuts at its first colon.
  if (req == Lower(host)) return "";
  if (!enabled) return "embedding_disabled";
  auto list = ParseDomains(allowed);
  if (list.empty()) return "";
  if (DomainAllowed(req, list)) return "";
  return "domain_not_allowed";
}
}  // namespace vostrel::embedguard
