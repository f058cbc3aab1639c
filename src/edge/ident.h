#pragma once
// Who is asking: the client address that playback tokens are compared with.
#include <string>
#include <string_view>

namespace vostrel::edge {

// The host part of "ip:port" / "[v6]:port" (a bare address is returned as is).
std::string PeerHost(std::string_view remote_addr);

// The client address when the peer may be a proxy. A viewer can write any
// X-Forwarded-For, so only entries appended by proxies we trust count: the
// peer must be trusted (a loopback proxy, or a CDN that proved itself with
// the shared secret), and the answer is the right-most entry that is not
// itself a loopback proxy. Otherwise the peer's own address.
std::string ClientAddress(std::string_view remote_addr, std::string_view xff, bool trust_proxy, bool cdn_authenticated);

// Constant-time comparison (lengths first, then every byte without an early exit).
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace vostrel::edge
