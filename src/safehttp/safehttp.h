#pragma once
// Outgoing requests to URLs that tenants or operators supply: every address
// is checked as it is dialled, and redirects are bounded.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpc/httpc.h"

namespace vostrel::safehttp {

inline constexpr ErrorKind kBlocked{"safehttp: destination address is not permitted"};
inline constexpr ErrorKind kScheme{"safehttp: only http and https URLs are permitted"};

Status ValidateURL(std::string_view url);
// ip as text ("10.0.0.1", "::ffff:10.0.0.1", "fe80::1"); unparsable counts as blocked.
bool IsBlockedIP(std::string_view ip);

std::unique_ptr<httpc::Client> NewClient(std::chrono::milliseconds timeout);
// The same client with another blocking rule (tests reach loopback servers).
std::unique_ptr<httpc::Client> NewClientWith(std::chrono::milliseconds timeout,
                                             std::function<bool(std::string_view ip)> blocked,
                                             std::vector<std::string> resolve = {});

}  // namespace vostrel::safehttp
