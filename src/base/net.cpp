/*
 * Parses the text as IPv4, then as IPv6, and judges the resulting bytes.
 */
#include "base/net.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace vostrel {

bool IsLoopbackIP(std::string_view ip) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(ip);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoop, 16) == 0) return true;
    // Bytes 12 to 15 hold the mapped IPv4 address.
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace vostrel
