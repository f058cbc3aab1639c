#include "edge/ident.h"

#include <arpa/inet.h>

#include <cstring>

namespace vostrel::edge {

namespace {
std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string PeerHost(std::string_view ra) {
  if (!ra.empty() && ra.front() == '[') {
    size_t close = ra.find(']');
    return std::string(close == std::string_view::npos ? ra.substr(1) : ra.substr(1, close - 1));
  }
  size_t c = ra.rfind(':');
  if (c != std::string_view::npos && ra.find(':') == c) return std::string(ra.substr(0, c));
  return std::string(ra);
}

bool IsLoopback(std::string_view ip) {
  std::string s(ip);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoop, 16) == 0) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

std::string ClientAddress(std::string_view remote_addr, std::string_view xff, bool trust_proxy,
                          bool cdn_authenticated) {
  std::string peer = PeerHost(remote_addr);
  bool peer_trusted = cdn_authenticated || (trust_proxy && IsLoopback(peer));
  if (!peer_trusted || Trim(xff).empty()) return peer;
  // Right to left: each trusted hop appended the address it saw.
  size_t end = xff.size();
  while (true) {
    size_t comma = xff.rfind(',', end == 0 ? 0 : end - 1);
    bool last = comma == std::string_view::npos || end == 0;
    size_t start = last ? 0 : comma + 1;
    std::string_view entry = Trim(xff.substr(start, end - start));
    if (!entry.empty() && !IsLoopback(entry)) return std::string(entry);
    if (last) break;
    end = comma;
  }
  return peer;
}

bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace vostrel::edge
