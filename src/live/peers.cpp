/*
 * Turns a socket address into a text key and counts per key; an entry stays in the map only while
 * its count is above zero.
 */
#include "live/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vostrel::live {

std::string PeerBucket(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (sa->sa_family != AF_INET6) return {};
  const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    in_addr v4;
    // The IPv4 address is the last 4 of the 16 bytes.
    std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  in6_addr net{};
  // The lower 8 bytes stay zero, so one /64 gives one text.
  std::memcpy(net.s6_addr, a->sin6_addr.s6_addr, 8);
  ::inet_ntop(AF_INET6, &net, buf, sizeof buf);
  return std::string(buf) + "/64";
}

bool PeerCount::Add(const std::string& bucket) {
  size_t& n = n_[bucket];
  if (n >= limit_) {
    // With a limit of 0, the lookup above has just inserted this entry.
    if (n == 0) n_.erase(bucket);
    return false;
  }
  ++n;
  return true;
}

void PeerCount::Remove(const std::string& bucket) {
  auto it = n_.find(bucket);
  // Without this, an unknown bucket's count would wrap below zero.
  if (it == n_.end()) return;
  if (--it->second == 0) n_.erase(it);
}

size_t PeerCount::Of(const std::string& bucket) const {
  auto it = n_.find(bucket);
  return it == n_.end() ? 0 : it->second;
}

}  // namespace vostrel::live
