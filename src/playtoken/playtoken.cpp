#include "playtoken/playtoken.h"

#include <sodium.h>

#include <cstdlib>

#include <charconv>
#include <chrono>
#include <vector>

#include "auth/codec.h"

namespace vostrel::playtoken {
using auth::detail::B64URL;
using auth::detail::UnB64URL;

std::string Payload(std::string_view asset, std::string_view tenant, std::string_view ip, int64_t exp) {
  std::string p;
  p.reserve(asset.size() + tenant.size() + ip.size() + 24);
  p.append(asset).append("|").append(tenant).append("|").append(ip).append("|").append(std::to_string(exp));
  return p;
}

Signer::Signer(std::string_view key) {
  if (sodium_init() < 0) std::abort();
  auto raw = UnB64URL(key);
  if (raw && raw->size() == 64) priv_ = *raw;
}

std::string Signer::Sign(std::string_view asset, std::string_view tenant, std::string_view ip, int64_t exp) const {
  if (priv_.size() != 64) return "";
  std::string p = Payload(asset, tenant, ip, exp);
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(p.data()), p.size(),
                       reinterpret_cast<const unsigned char*>(priv_.data()));
  return B64URL(p) + "." + B64URL(std::string_view(reinterpret_cast<char*>(sig), 64));
}

Result<Grant> Verifier::Verify(std::string_view token, std::string_view ip) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return VerifyAt(token, ip, now);
}

Result<Grant> Verifier::VerifyAt(std::string_view token, std::string_view client_ip, int64_t now) const {
  auto invalid = [] { return Fail(Error(kInvalidToken.name, &kInvalidToken)); };
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return invalid();
  auto payload = UnB64URL(token.substr(0, dot));
  auto sig = UnB64URL(token.substr(dot + 1));
  if (!payload || !sig) return invalid();
  if (pub_.size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES) return invalid();
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(payload->data()), payload->size(),
                                  reinterpret_cast<const unsigned char*>(pub_.data())) != 0)
    return invalid();
  std::vector<std::string_view> f;
  std::string_view p = *payload;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '|') {
      f.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  if (f.size() != 4) return invalid();
  Grant g;
  auto e = f[3];
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);  // strconv.ParseInt accepts a plus sign
  auto [ptr, ec] = std::from_chars(e.data(), e.data() + e.size(), g.exp);
  if (e.empty() || ec != std::errc() || ptr != e.data() + e.size()) return invalid();
  if (g.exp < now) return Fail(Error(std::string(kInvalidToken.name) + ": expired", &kInvalidToken));
  if (!f[2].empty() && !client_ip.empty() && f[2] != client_ip)
    return Fail(Error(std::string(kInvalidToken.name) + ": ip mismatch", &kInvalidToken));
  g.asset = f[0];
  g.tenant = f[1];
  g.ip = f[2];
  return g;
}

}  // namespace vostrel::playtoken
