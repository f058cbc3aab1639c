#pragma once
// Whether a request from another web page (an embedded player, a hot-linked
// download) may be served, from the tenant's embed switch and domain list.
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::embedguard {
// "" when allowed, else "embedding_disabled" or "domain_not_allowed".
std::string Check(std::string_view origin, std::string_view referer, std::string_view host, bool embed_enabled,
                  std::string_view allowed_domains);
std::string HostFromOrigin(std::string_view url);
// The allow-list as entries: split at line feeds, carriage returns and commas,
// lower-cased, trimmed, scheme and path removed, empty ones dropped.
std::vector<std::string> ParseDomains(std::string_view text);
bool DomainAllowed(std::string_view host, const std::vector<std::string>& list);
// The sources of a frame-ancestors directive that let the browser hold what
// Check holds: the page's own origin always, any page while embedding is on
// without a list, else the listed hosts and their subdomains on any port.
// Entries that are no plain host name (a port, a wildcard) are left out, as
// Check never matches them.
std::string FrameAncestors(bool embed_enabled, std::string_view allowed_domains);
}  // namespace vostrel::embedguard
