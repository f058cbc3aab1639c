/*
 * Checks a signed playback token and unpacks it into a Grant, with the time and the client address
 * supplied by the caller. The signature is verified over the decoded payload before its fields are
 * split, so expiry and address are judged only on signed data.
 */
#include "playtoken/core.h"

#include <sodium.h>

#include <charconv>
#include <vector>

#include "auth/codec.h"

namespace vostrel::playtoken {
using auth::detail::UnB64URL;

Check VerifyCore(std::string_view pub, std::string_view token, std::string_view client_ip, int64_t now, Grant& g) {
  auto invalid = [] { return Check::kInvalid; };
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return invalid();
  auto payload = UnB64URL(token.substr(0, dot));
  auto sig = UnB64URL(token.substr(dot + 1));
  if (!payload || !sig) return invalid();
  if (pub.size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES) return invalid();
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                                  reinterpret_cast<const unsigned char*>(pub.data())) != 0)
    return invalid();
  std::vector<std::string_view> f;
  std::string_view p = *payload;
  size_t start = 0;
  // Runs one step past the last byte so that the final field is pushed too: "a|t||99" gives "a",
  // "t", "" and "99".
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '|') {
      f.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  if (f.size() != 4) return invalid();
  auto e = f[3];
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);  // strconv.ParseInt accepts a plus sign
  auto [ptr, ec] = std::from_chars(e.data(), e.data() + e.size(), g.exp);
  if (e.empty() || ec != std::errc() || ptr != e.data() + e.size()) return invalid();
  // The second named by exp still counts: exp 100 passes at now 100 and is refused at 101.
  if (g.exp < now) return Check::kExpired;
  // Compared only when both the token and the caller give an address.
  if (!f[2].empty() && !client_ip.empty() && f[2] != client_ip) return Check::kIPMismatch;
  g.asset = f[0];
  g.tenant = f[1];
  g.ip = f[2];
  return Check::kOk;
}

}  // namespace vostrel::playtoken
