#include "safehttp/safehttp.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace vostrel::safehttp {

namespace {
struct Net {
  uint8_t addr[16];
  int bits;
  bool v4;
};

bool InPrefix(const uint8_t* ip, const uint8_t* net, int bits) {
  int full = bits / 8, rem = bits % 8;
  if (std::memcmp(ip, net, full) != 0) return false;
  if (rem == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
  return (ip[full] & mask) == (net[full] & mask);
}

struct Range {
  const char* net;
  int bits;
};
// Loopback, private, link-local, multicast, shared address space, and the
// ranges that reach those through translation or that no public host uses.
constexpr Range kV4[] = {
    {"127.0.0.0", 8}, {"10.0.0.0", 8},    {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"169.254.0.0", 16},
    {"224.0.0.0", 4}, {"100.64.0.0", 10}, {"0.0.0.0", 8},     {"198.18.0.0", 15},  {"240.0.0.0", 4},
};
// IPv6 forms that carry an IPv4 address in their last four bytes are judged
// by that address (see embedded_v4); these are the other ranges.
constexpr Range kV6[] = {
    {"fc00::", 7}, {"fe80::", 10}, {"ff00::", 8}, {"64:ff9b:1::", 48}, {"2002::", 16},
};

// IPv4-compatible (::a.b.c.d, with :: and ::1), IPv4-mapped (::ffff:a.b.c.d),
// IPv4-translated (::ffff:0:a.b.c.d) and NAT64 (64:ff9b::a.b.c.d) addresses
// reach the IPv4 address they embed.
bool EmbeddedV4(const uint8_t* b) {
  // Each pattern is the first 12 bytes of an address; the caller takes the IPv4 address from the
  // remaining 4.
  static const uint8_t kZero[12] = {};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kTranslated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
  static const uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const uint8_t* p : {kZero, kMapped, kTranslated, kNat64})
    if (std::memcmp(b, p, 12) == 0) return true;
  return false;
}

Error ParseError(std::string_view url, std::string_view why) {
  return Error("safehttp: parse url: parse \"" + std::string(url) + "\": " + std::string(why));
}
}  // namespace

bool IsBlockedIP(std::string_view text) {
  std::string s(text);
  uint8_t b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
  } else if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    if (EmbeddedV4(b)) {
      std::memmove(b, b + 12, 4);
    } else {
      for (auto& r : kV6) {
        uint8_t n[16];
        inet_pton(AF_INET6, r.net, n);
        if (InPrefix(b, n, r.bits)) return true;
      }
      return false;
    }
  } else {
    return true;  // no address at all
  }
  for (auto& r : kV4) {
    uint8_t n[4];
    inet_pton(AF_INET, r.net, n);
    if (InPrefix(b, n, r.bits)) return true;
  }
  return false;
}

Status ValidateURL(std::string_view url) {
  // scheme ":" ["//" authority] …, as a URL parser reads it.
  auto colon = url.find(':');
  if (colon == 0) return Fail(ParseError(url, "missing protocol scheme"));
  std::string scheme;
  if (colon != std::string_view::npos) {
    bool ok = std::isalpha(static_cast<unsigned char>(url[0]));
    for (size_t i = 0; i < colon && ok; ++i) {
      char c = url[i];
      ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    // A malformed scheme or a missing colon leaves scheme empty, and the http/https test below
    // refuses it. That test also has to come before substr(colon + 1), which needs a colon that
    // was found.
    if (ok) {
      for (size_t i = 0; i < colon; ++i)
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
    }
  }
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return Fail(ParseError(url, "net/url: invalid control character in URL"));
  if (scheme != "http" && scheme != "https") return Fail(Error(kScheme.name, &kScheme));
  std::string_view rest = url.substr(colon + 1);
  std::string host;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    // The last @ ends the user part, so a@b@c gives the host c.
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) auth.remove_prefix(at + 1);
    // Brackets mark an IPv6 address, whose own colons must not be taken for the port separator.
    if (!auth.empty() && auth[0] == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return Fail(ParseError(url, "missing ']' in host"));
      host = std::string(auth.substr(1, close - 1));
      auto tail = auth.substr(close + 1);
      if (!tail.empty() && tail[0] != ':') return Fail(ParseError(url, "invalid port after host"));
    } else {
      auto c = auth.rfind(':');
      host = std::string(auth.substr(0, c));
      if (c != std::string_view::npos) {
        // h:8080 gives the host h; an empty port, as in h:, passes because the loop has nothing to
        // reject.
        for (char d : auth.substr(c + 1))
          if (!std::isdigit(static_cast<unsigned char>(d)))
            return Fail(ParseError(url, "invalid port \"" + std::string(auth.substr(c)) + "\" after host"));
      }
    }
  }
  if (host.empty()) return Fail("safehttp: url has no host");
  return Ok();
}

std::unique_ptr<httpc::Client> NewClientWith(std::chrono::milliseconds timeout,
                                             std::function<bool(std::string_view)> blocked,
                                             std::vector<std::string> resolve) {
  httpc::Options o;
  o.timeout = timeout;
  o.connect_timeout = std::chrono::seconds(10);
  o.header_timeout = std::chrono::seconds(30);
  // Through a proxy the connection would go to the proxy's address, and the guard could not judge
  // the real target.
  o.no_proxy = true;
  o.resolve = std::move(resolve);
  // blocked is captured by copy because the guard outlives this call.
  o.guard = [blocked](const std::string& host, const std::string& ip) -> Status {
    if (!blocked(ip)) return Ok();
    unsigned char tmp[16];
    bool literal = inet_pton(AF_INET, host.c_str(), tmp) == 1 || inet_pton(AF_INET6, host.c_str(), tmp) == 1;
    if (literal) return Fail(Error(std::string(kBlocked.name) + ": " + ip, &kBlocked));
    return Fail(Error(std::string(kBlocked.name) + ": " + host + " -> " + ip, &kBlocked));
  };
  o.redirect = [](int so_far, const std::string& target) -> Status {
    if (so_far >= 5) return Fail("safehttp: stopped after 5 redirects");
    auto c = target.find(':');
    // A target without a colon has an empty scheme and is refused, so relative targets do not
    // pass.
    std::string scheme = c == std::string::npos ? "" : target.substr(0, c);
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme != "http" && scheme != "https") return Fail(Error(kScheme.name, &kScheme));
    return Ok();
  };
  return std::make_unique<httpc::Client>(std::move(o));
}

std::unique_ptr<httpc::Client> NewClient(std::chrono::milliseconds timeout) {
  return NewClientWith(timeout, [](std::string_view ip) { return IsBlockedIP(ip); });
}

}  // namespace vostrel::safehttp
