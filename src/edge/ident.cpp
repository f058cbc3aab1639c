/*
 * Works out the viewer's address and compares secrets. ClientAddress starts from the peer and
 * reads the forwarded list only if that peer is trusted. When the list yields nothing but blanks
 * and loopback entries, the peer's address stands.
 */
#include "edge/ident.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/net.h"
#include "base/strings.h"

namespace vostrel::edge {

std::string PeerHost(std::string_view ra) {
  if (!ra.empty() && ra.front() == '[') {
    size_t close = ra.find(']');
    return std::string(close == std::string_view::npos ? ra.substr(1) : ra.substr(1, close - 1));
  }
  size_t c = ra.rfind(':');
  // A single colon marks a port: "host:80" gives "host", while "::1" has several and is kept
  // whole.
  if (c != std::string_view::npos && ra.find(':') == c) return std::string(ra.substr(0, c));
  return std::string(ra);
}

std::string ClientAddress(std::string_view remote_addr, std::string_view xff, bool trust_proxy,
                          bool cdn_authenticated) {
  std::string peer = PeerHost(remote_addr);
  bool peer_trusted = cdn_authenticated || (trust_proxy && IsLoopbackIP(peer));
  if (!peer_trusted || TrimSpace(xff).empty()) return peer;
  // Right to left: each trusted hop appended the address it saw.
  size_t end = xff.size();
  while (true) {
    size_t comma = xff.rfind(',', end == 0 ? 0 : end - 1);
    // An end of 0 means a leading comma was reached; without this test the search would find that
    // comma forever.
    bool last = comma == std::string_view::npos || end == 0;
    size_t start = last ? 0 : comma + 1;
    std::string_view entry = TrimSpace(xff.substr(start, end - start));
    if (!entry.empty() && !IsLoopbackIP(entry)) return std::string(entry);
    if (last) break;
    end = comma;
  }
  return peer;
}

bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from cutting the loop short once a difference is found.
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace vostrel::edge
