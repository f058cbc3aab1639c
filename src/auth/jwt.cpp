/*
 * Signs and checks two kinds of credential with one secret: JWTs carrying claims, and short states
 * carrying a payload and an expiry. The Issue variants all pass through sign, which writes the
 * claims by hand and appends an HMAC. Verify first looks in the calling thread's map of checked
 * tokens and falls back to the private VerifyAt, which parses the token, checks the signature and
 * times, and then builds the claims. States take a simpler route of their own and are not
 * remembered. The clock is a parameter of the VerifyAt and VerifyStateAt functions, so they can
 * run at a chosen time.
 */
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "auth/auth.h"
#include "auth/codec.h"
#include "base/threadmap.h"

namespace vostrel::auth {
using namespace detail;

namespace {
const std::string kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Keeps the fraction of the second, so a token with exp 100 passes at 99.9 and fails at 100.0.
// States use the whole seconds of NowSec instead.
double NowUnix() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }
int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Drops the fraction: 1.9 s counts as 1, and anything below a second as 0.
int64_t TtlSec(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

Error Verr(std::string msg, const ErrorKind* k = nullptr) { return Error("auth: verify token: " + msg, k); }
}  // namespace

Result<std::string> JWTIssuer::sign(const Uuid& user, const std::string& tid, const std::string& role, bool plat,
                                    const std::string& imp, std::chrono::nanoseconds ttl) const {
  // Truncation, not rounding: exp = floor(now + ttl).
  auto now = std::chrono::system_clock::now();
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The ttl is added before truncating: at 100.7 with a ttl of 1.5 s, exp is 102, while adding
  // whole seconds to iat would give 101.
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>((now + ttl).time_since_epoch()).count();
  std::string p = "{\"tid\":" + JSONString(tid) + ",\"role\":" + JSONString(role);
  // plat and imp are written only when set; VerifyAt reads a missing one as false or empty.
  if (plat) p += ",\"plat\":true";
  if (!imp.empty()) p += ",\"imp\":" + JSONString(imp);
  p += ",\"sub\":" + JSONString(user.String()) + ",\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(iat) +
       "}";
  // The MAC covers the encoded text, not the JSON, so checking needs no re-encoding of the claims.
  std::string signing = B64URL(kHeader) + "." + B64URL(p);
  return signing + "." + B64URL(HMAC("sha256", secret_, signing));
}

Result<std::string> JWTIssuer::Issue(const Uuid& user, const Uuid& tenant, const std::string& role) const {
  return sign(user, tenant.String(), role, false, "", ttl_);
}

Result<std::string> JWTIssuer::IssueImpersonation(const Uuid& user, const Uuid& tenant, const std::string& role,
                                                  const std::string& operator_id, std::chrono::nanoseconds ttl) const {
  // A zero or negative ttl falls back to the issuer's own.
  return sign(user, tenant.String(), role, false, operator_id, ttl.count() > 0 ? ttl : ttl_);
}

// Operators belong to no tenant: tid and role stay empty, and plat makes VerifyAt skip parsing the
// tenant.
Result<std::string> JWTIssuer::IssuePlatform(const Uuid& op) const { return sign(op, "", "", true, "", ttl_); }

namespace {
// A token this thread checked, kept until its exp; its claims do not change.
struct Checked {
  Claims claims;
  // A token without nbf is kept with minus infinity here, so the comparison in Verify holds at any
  // time.
  double exp = 0, nbf = 0;
};
// Together with std::equal_to<>, lets find take the string_view directly, without building a
// std::string for each lookup.
struct TokenHash {
  using is_transparent = void;  // NOLINT(readability-identifier-naming): the library looks for it
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CheckedTokens = std::unordered_map<std::string, Checked, TokenHash, std::equal_to<>>;
// Enough for the tokens one thread sees between two clears.
constexpr size_t kCheckedPerThread = 4096;
}  // namespace

// Every authenticated request presents its token again: a thread keeps the
// ones it checked, so that the signature and the claims are read once per
// token and thread, and only the clock is checked again.
Result<Claims> JWTIssuer::Verify(std::string_view token) const {
  const double now = NowUnix();
  auto& kept = ThreadMap<CheckedTokens>(owner_);
  if (auto it = kept.find(token); it != kept.end()) {
    if (now < it->second.exp && it->second.nbf <= now) return it->second.claims;
    // No longer valid by the clock: drop it and run the full check, which produces the proper
    // error.
    kept.erase(it);
  }
  Checked c;
  VOSTREL_ASSIGN(c.claims, VerifyAt(token, now, &c.exp, &c.nbf));
  // Emptying the map costs no correctness, only one more full check per token, and keeps it at
  // 4096 entries or fewer.
  if (kept.size() >= kCheckedPerThread) kept.clear();
  kept.emplace(std::string(token), c);
  return std::move(c.claims);
}

Result<Claims> JWTIssuer::VerifyAt(std::string_view token, double now) const {
  double exp = 0, nbf = 0;
  return VerifyAt(token, now, &exp, &nbf);
}

// The order matters: the header must be parsed to learn the MAC algorithm, and no claim is judged
// before the signature matches. The two out values are written only once the times have passed.
Result<Claims> JWTIssuer::VerifyAt(std::string_view token, double now, double* exp_out, double* nbf_out) const {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required; a third one is refused as well as a missing one.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Fail(Verr("token is malformed: token contains an invalid number of segments"));
  auto hseg = token.substr(0, d1), pseg = token.substr(d1 + 1, d2 - d1 - 1), sseg = token.substr(d2 + 1);
  auto hraw = UnB64URL(hseg);
  if (!hraw) return Fail(Verr("token is malformed: could not base64 decode header"));
  auto praw = UnB64URL(pseg);
  if (!praw) return Fail(Verr("token is malformed: could not base64 decode claim"));
  nlohmann::json hdr, pl;
  try {
    hdr = nlohmann::json::parse(*hraw);
    pl = nlohmann::json::parse(*praw);
  } catch (const std::exception&) {
    return Fail(Verr("token is malformed: could not JSON decode"));
  }
  if (!hdr.is_object() || !pl.is_object()) return Fail(Verr("token is malformed: could not JSON decode"));
  // A missing alg, or one that is not a string, becomes empty and is refused below as an invalid
  // method.
  std::string alg = hdr.contains("alg") && hdr["alg"].is_string() ? hdr["alg"].get<std::string>() : "";
  const char* md = nullptr;
  if (alg == "HS256") md = "sha256";
  else if (alg == "HS384") md = "sha384";
  else if (alg == "HS512") md = "sha512";
  else {
    // Both outcomes refuse the token. A real algorithm that is not an HMAC, such as RS256, also
    // carries kUnexpectedSigningMethod so that callers can tell it apart; an unknown name gets
    // only a message.
    static const char* known[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512",
                                  "ES256", "ES384", "ES512", "EdDSA", "none"};
    bool is_known = false;
    for (auto* k : known) is_known |= alg == k;
    if (!is_known) return Fail(Verr("token is unverifiable: signing method " + alg + " is invalid"));
    return Fail(Verr("token is unverifiable: error while executing keyfunc: auth: unexpected signing method",
                     &kUnexpectedSigningMethod));
  }
  auto sig = UnB64URL(sseg);
  // Taken from the token as received, up to the second dot, because the MAC must cover the exact
  // bytes that were signed.
  std::string signing(token.substr(0, d2));
  if (!sig || !ConstEq(*sig, HMAC(md, secret_, signing)))
    return Fail(Verr("token signature is invalid: signature is invalid"));

  auto num = [&](const char* k, double& out) -> int {  // 0 absent, 1 ok, -1 bad
    if (!pl.contains(k) || pl[k].is_null()) return 0;
    if (!pl[k].is_number()) return -1;
    out = pl[k].get<double>();
    return 1;
  };
  double exp = 0, nbf = 0, iat = 0;
  // iat is checked for its type only; its value is not compared with the clock.
  int e = num("exp", exp), n = num("nbf", nbf), i = num("iat", iat);
  if (e < 0 || n < 0 || i < 0) return Fail(Verr("token is malformed: could not JSON decode claim"));
  // Every token this issuer signs expires; one without exp would never end.
  if (e == 0) return Fail(Verr("token has invalid claims: token is missing required claim: exp"));
  if (e > 0 && !(now < exp)) return Fail(Verr("token has invalid claims: token is expired"));
  if (n > 0 && nbf > now) return Fail(Verr("token has invalid claims: token is not valid yet"));
  *exp_out = exp;
  *nbf_out = n > 0 ? nbf : -HUGE_VAL;

  // An absent or null claim counts as success and leaves the output as it was, here empty; only a
  // wrong type fails.
  auto str = [&](const char* k, std::string& out) -> bool {
    if (!pl.contains(k) || pl[k].is_null()) return true;
    if (!pl[k].is_string()) return false;
    out = pl[k].get<std::string>();
    return true;
  };
  Claims c;
  std::string sub, tid;
  if (!str("sub", sub) || !str("tid", tid) || !str("role", c.role) || !str("imp", c.impersonated_by))
    return Fail(Verr("token is malformed: could not JSON decode claim"));
  if (pl.contains("plat") && !pl["plat"].is_null()) {
    if (!pl["plat"].is_boolean()) return Fail(Verr("token is malformed: could not JSON decode claim"));
    c.platform = pl["plat"].get<bool>();
  }
  auto u = Uuid::Parse(sub);
  if (!u) return Fail(std::string("auth: bad subject: invalid UUID length: ") + std::to_string(sub.size()));
  c.user_id = *u;
  if (!c.platform) {
    auto t = Uuid::Parse(tid);
    if (!t) return Fail(std::string("auth: bad tenant: invalid UUID length: ") + std::to_string(tid.size()));
    c.tenant_id = *t;
  }
  return c;
}

std::string JWTIssuer::SignState(std::string_view payload, std::chrono::nanoseconds ttl) const {
  // The payload must hold no ".", since VerifyStateAt splits at the first two dots. "abc" signed
  // at 1000 for 600 s becomes "abc.1600." and the MAC.
  std::string body = std::string(payload) + "." + std::to_string(NowSec() + TtlSec(ttl));
  return body + "." + B64URL(HMAC("sha256", secret_, body));
}

std::pair<std::string, bool> JWTIssuer::VerifyState(std::string_view state) const {
  return VerifyStateAt(state, NowSec());
}

std::pair<std::string, bool> JWTIssuer::VerifyStateAt(std::string_view s, int64_t now) const {
  auto a = s.find('.');
  if (a == std::string_view::npos) return {"", false};
  auto b = s.find('.', a + 1);
  if (b == std::string_view::npos) return {"", false};
  auto p1 = s.substr(0, a), p2 = s.substr(a + 1, b - a - 1), p3 = s.substr(b + 1);
  std::string body = std::string(p1) + "." + std::string(p2);
  // The MAC is checked before the expiry is parsed, and in its encoded form, so p3 needs no
  // decoding.
  if (!ConstEq(B64URL(HMAC("sha256", secret_, body)), p3)) return {"", false};
  if (p2.empty()) return {"", false};
  size_t i = 0;
  bool neg = false;
  if (p2[0] == '+' || p2[0] == '-') {
    neg = p2[0] == '-';
    i = 1;
  }
  if (i == p2.size()) return {"", false};
  __int128 v = 0;
  for (; i < p2.size(); ++i) {
    if (p2[i] < '0' || p2[i] > '9') return {"", false};
    v = v * 10 + (p2[i] - '0');
    // One above INT64_MAX is let through because it is the magnitude of INT64_MIN; without a minus
    // sign the range check after the loop refuses it. Stopping here also keeps the 128-bit value
    // from overflowing on long digit strings.
    if (v > (__int128)INT64_MAX + 1) return {"", false};
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return {"", false};
  // A state is still valid in its expiry second, unlike a JWT, which ends as soon as exp is
  // reached.
  if (static_cast<int64_t>(v) < now) return {"", false};
  return {std::string(p1), true};
}

}  // namespace vostrel::auth
