/*
 * Exercises the credentials the service hands out and checks: access tokens, signed state,
 * password hashes, API keys, one-time codes, play tokens and stream keys. Most tests make a
 * credential, pin its exact shape, then alter one part and expect a refusal. Tokens an issuer
 * would not produce are built by hand with the same secret, so they get past the signature check
 * and reach the rule under test. Expiry is mostly tested at fixed instants passed in by the
 * caller; only the kept-token test waits for the real clock.
 */
#include "auth/auth.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/codec.h"
#include "playtoken/playtoken.h"
#include "streamkey/streamkey.h"

using namespace vostrel;
using namespace vostrel::auth;
using detail::B64URL;
using detail::HMAC;
using detail::UnB64URL;

namespace {
const std::string kSecret(32, 's');
const Uuid kUser = *Uuid::Parse("11111111-1111-4111-8111-111111111111");
const Uuid kTenant = *Uuid::Parse("22222222-2222-4222-8222-222222222222");

// Reads the claims between the first and last dot without checking the signature, so a test sees
// what was written and not what Verify makes of it.
nlohmann::json payload_of(const std::string& tok) {
  auto a = tok.find('.'), b = tok.rfind('.');
  return nlohmann::json::parse(*UnB64URL(tok.substr(a + 1, b - a - 1)));
}
// The algorithm named in the header and the digest used are separate arguments, so the caller must
// pair them. For "none" and RS256 a valid SHA-256 signature is still attached, and the refusal is
// then due to the named algorithm.
std::string forge(const std::string& alg, const std::string& payload, const char* md = "sha256") {
  std::string s = B64URL("{\"alg\":\"" + alg + "\",\"typ\":\"JWT\"}") + "." + B64URL(payload);
  return s + "." + B64URL(HMAC(md, kSecret, s));
}
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }
}  // namespace

TEST(JWT, KindsCarryTheirClaims) {
  JWTIssuer iss(kSecret, std::chrono::minutes(15));
  auto t = *iss.Issue(kUser, kTenant, "owner");
  auto p = payload_of(t);
  EXPECT_EQ(p.dump(), nlohmann::json::parse(p.dump()).dump());
  // Claims that do not apply are left out, not written as false or empty.
  EXPECT_FALSE(p.contains("plat"));
  EXPECT_FALSE(p.contains("imp"));
  auto c = *iss.Verify(t);
  EXPECT_EQ(c.user_id, kUser);
  EXPECT_EQ(c.tenant_id, kTenant);
  EXPECT_EQ(c.role, "owner");
  EXPECT_EQ(p["exp"].get<int64_t>() - p["iat"].get<int64_t>(), 900);

  auto pt = *iss.IssuePlatform(kUser);
  auto pp = payload_of(pt);
  // A platform token carries an empty tenant, which Verify must turn into the zero id instead of a
  // bad-tenant error.
  EXPECT_EQ(pp["tid"], "");
  EXPECT_EQ(pp["role"], "");
  EXPECT_EQ(pp["plat"], true);
  auto pc = *iss.Verify(pt);
  EXPECT_TRUE(pc.platform);
  EXPECT_TRUE(pc.tenant_id.IsZero());

  // A lifetime of zero falls back to the issuer's own 15 minutes, hence the 900 seconds below.
  auto it = *iss.IssueImpersonation(kUser, kTenant, "member", "op-1", std::chrono::seconds(0));
  auto ip = payload_of(it);
  EXPECT_EQ(ip["imp"], "op-1");
  EXPECT_EQ(ip["exp"].get<int64_t>() - ip["iat"].get<int64_t>(), 900);
  EXPECT_EQ(iss.Verify(it)->impersonated_by, "op-1");
  // Key order as the Go encoder writes the claims struct.
  auto raw = *UnB64URL(t.substr(t.find('.') + 1, t.rfind('.') - t.find('.') - 1));
  // Looks at the raw text because the parsed JSON object sorts its keys and would hide the written
  // order.
  EXPECT_EQ(raw.find("{\"tid\":"), 0u);
  EXPECT_LT(raw.find("\"role\""), raw.find("\"sub\""));
  EXPECT_LT(raw.find("\"exp\""), raw.find("\"iat\""));
}

TEST(JWT, VerifyRefusals) {
  JWTIssuer iss(kSecret, std::chrono::minutes(15));
  int64_t n = static_cast<int64_t>(now());
  // Left without its closing brace so that each case can append claims and close the object
  // itself.
  std::string good = "{\"tid\":\"" + kTenant.String() + "\",\"role\":\"owner\",\"sub\":\"" + kUser.String() + "\"";
  std::string later = ",\"exp\":" + std::to_string(n + 60);
  struct Case {
    std::string name, token, want;  // want: message prefix, "" for success
  } cases[] = {
      {"hs512 verifies", forge("HS512", good + ",\"exp\":" + std::to_string(n + 60) + "}", "sha512"), ""},
      {"hs384 verifies", forge("HS384", good + later + "}", "sha384"), ""},
      {"no exp refused", forge("HS256", good + "}"),
       "auth: verify token: token has invalid claims: token is missing required claim: exp"},
      {"null exp refused", forge("HS256", good + ",\"exp\":null}"),
       "auth: verify token: token has invalid claims: token is missing"},
      {"none refused", forge("none", good + "}"), "auth: verify token: "},
      {"rsa refused", forge("RS256", good + "}"), "auth: verify token: "},
      {"expired", forge("HS256", good + ",\"exp\":" + std::to_string(n - 1) + "}"), "auth: verify token: "},
      {"nbf future", forge("HS256", good + later + ",\"nbf\":" + std::to_string(n + 100) + "}"),
       "auth: verify token: "},
      {"bad tenant",
       forge("HS256", "{\"tid\":\"x\",\"role\":\"owner\",\"sub\":\"" + kUser.String() + "\"" + later + "}"),
       "auth: bad tenant: "},
      {"platform ignores tid",
       forge("HS256", "{\"tid\":\"x\",\"plat\":true,\"sub\":\"" + kUser.String() + "\"" + later + "}"), ""},
      {"bad subject", forge("HS256", "{\"tid\":\"" + kTenant.String() + "\",\"sub\":\"nope\"" + later + "}"),
       "auth: bad subject: "},
      {"two segments", "a.b", "auth: verify token: "},
      {"tampered", forge("HS256", good + later + "}") + "x", "auth: verify token: "},
  };
  for (auto& c : cases) {
    auto r = iss.Verify(c.token);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().message();
    }
  }
  // Callers can recognise this refusal by its error value and need not compare the message.
  auto none = iss.Verify(forge("none", good + "}"));
  EXPECT_TRUE(none.error().is(kUnexpectedSigningMethod));
  // exp equal to the current second is refused from its first instant.
  auto at = forge("HS256", good + ",\"exp\":1000}");
  // The comparison uses fractions of a second: 999.999 is still in time for an exp of 1000, and
  // 1000.0 is not.
  EXPECT_FALSE(iss.VerifyAt(at, 1000.0).has_value());
  EXPECT_TRUE(iss.VerifyAt(at, 999.999).has_value());
}

// A checked token is kept per thread: it must still end at its exp, and an
// issuer with another secret must never take it from the first one's keep.
TEST(JWT, AKeptTokenStillExpiresAndStaysWithItsIssuer) {
  JWTIssuer iss(kSecret, std::chrono::minutes(15));
  JWTIssuer other(std::string(32, 'o'), std::chrono::minutes(15));
  // The clock is cut to whole seconds, so adding two leaves more than one second for the loop
  // below to finish before expiry.
  const int64_t exp = static_cast<int64_t>(now()) + 2;
  auto tok = forge("HS256", "{\"tid\":\"" + kTenant.String() + "\",\"role\":\"owner\",\"sub\":\"" + kUser.String() +
                                "\",\"exp\":" + std::to_string(exp) + "}");
  // The second round can be answered from the kept copy. The other issuer asks on the same thread
  // right after the first one has succeeded, when a keep shared without regard to the secret would
  // wrongly accept the token.
  for (int i = 0; i < 2; ++i) {
    auto c = iss.Verify(tok);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->role, "owner");
    EXPECT_EQ(c->tenant_id, kTenant);
    EXPECT_FALSE(other.Verify(tok)) << "round " << i;
  }
  while (now() < static_cast<double>(exp)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The refusal reads the same as for a token that was never kept.
  auto late = iss.Verify(tok);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "auth: verify token: token has invalid claims: token is expired");
}

TEST(JWT, SignedState) {
  JWTIssuer iss(kSecret, std::chrono::minutes(15));
  auto s = iss.SignState("tenant-42", std::chrono::minutes(10));
  auto [p, ok] = iss.VerifyState(s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(p, "tenant-42");
  // Expiry equal to now is still valid.
  std::string body = "x.1000";
  // The signature covers the payload and the expiry joined by a dot, so neither can be changed
  // alone.
  std::string st = body + "." + B64URL(HMAC("sha256", kSecret, body));
  EXPECT_TRUE(iss.VerifyStateAt(st, 1000).second);
  EXPECT_FALSE(iss.VerifyStateAt(st, 1001).second);
  // Moves the expiry to 1001 but keeps the signature made for 1000.
  EXPECT_FALSE(iss.VerifyStateAt("x.1001." + st.substr(st.rfind('.') + 1), 1000).second);
  // The dot separates the parts, so a payload containing one is refused even though this issuer
  // signed it. Callers must keep dots out of their payloads.
  EXPECT_FALSE(iss.VerifyState(iss.SignState("a.b", std::chrono::minutes(1))).second);
  EXPECT_FALSE(iss.VerifyState("garbage").second);
}

TEST(Password, HashFormatAndVerify) {
  auto h1 = *HashPassword("correct horse");
  auto h2 = *HashPassword("correct horse");
  EXPECT_EQ(h1.substr(0, 31), "$argon2id$v=19$m=65536,t=1,p=4$");
  // 31 characters of parameters, 22 for a 16-byte salt, a dollar sign and 43 for a 32-byte key
  // make 97.
  EXPECT_EQ(h1.size(), 97u);
  // Each hash draws its own salt, so equal passwords do not give equal hashes.
  EXPECT_NE(h1, h2);
  EXPECT_TRUE(*VerifyPassword("correct horse", h1));
  EXPECT_FALSE(*VerifyPassword("wrong", h1));
  // Another version number verifies with its stored parameters.
  std::string v16 = h1;
  v16.replace(v16.find("v=19"), 4, "v=16");
  // Only that a verdict comes back is checked here, not which one.
  EXPECT_TRUE(VerifyPassword("correct horse", v16).has_value());
  // Cheaper parameters verify with their own cost.
  std::string salt = "c2FsdHNhbHRzYWx0c2FsdA", key(32, '\0');
  std::string raw_salt = *detail::UnB64Std(salt);
  // The library takes passes, then memory, then lanes, while the text form lists memory first: 2,
  // 1024, 1 becomes m=1024,t=2,p=1.
  ASSERT_EQ(argon2id_hash_raw(2, 1024, 1, "pw", 2, raw_salt.data(), raw_salt.size(), key.data(), 32), 0);
  EXPECT_TRUE(*VerifyPassword("pw", "$argon2id$v=19$m=1024,t=2,p=1$" + salt + "$" + detail::B64Std(key)));

  std::string s = h1.substr(h1.rfind('$', h1.rfind('$') - 1));  // "$salt$key"
  // Covers too few and too many fields, another argon2 variant, a lane count of 256, padded
  // base64, a misnamed version field and empty text.
  const char* bad[] = {
      "$argon2id$v=19$m=65536,t=1,p=4$abc",
      "$argon2id$v=19$m=65536,t=1,p=4$a$b$c",
      "$argon2i$v=19$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA$c2FsdA",
      "$argon2id$v=19$m=65536,t=1,p=256$c2FsdHNhbHRzYWx0c2FsdA$c2FsdA",
      "$argon2id$v=19$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA==$c2FsdA",
      "$argon2id$x=19$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA$c2FsdA",
      "",
  };
  for (auto* b : bad) {
    // A malformed hash is an error, unlike a wrong password, which is a successful call that
    // answers false.
    auto r = VerifyPassword("x", b);
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_EQ(r.error().message(), "auth: invalid password hash format");
  }
}

TEST(APIKey, ShapeAndPrefix) {
  auto k = *GenerateAPIKey("live");
  EXPECT_EQ(k.key.size(), 51u);
  EXPECT_EQ(k.key.substr(0, 8), "vk_live_");
  // The prefix is the 8-character label plus the next 10 characters of the key.
  EXPECT_EQ(k.prefix, k.key.substr(0, 18));
  EXPECT_EQ(APIKeyPrefix(k.key), k.prefix);
  for (char c : k.key.substr(19)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyAPIKey(k.key, k.hash));
  EXPECT_FALSE(VerifyAPIKey(k.key + "x", k.hash));
  // Text too short to hold a full prefix gives an empty one, not a shortened one.
  EXPECT_EQ(APIKeyPrefix("vk_live"), "");
}

TEST(TOTP, StepsAndFormats) {
  // RFC 6238 secret "12345678901234567890"; at 59 s the SHA-1 code ends 287082.
  const std::string sec = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // The second argument counts 30-second steps, so 59 seconds fall into step 1.
  EXPECT_EQ(TOTPCode(sec, 1), "287082");
  int64_t t = 1111111109;  // RFC vector: 07081804
  // The RFC lists eight digits; six-digit codes are the last six of them.
  EXPECT_EQ(TOTPCode(sec, t / 30), "081804");
  auto code = TOTPCode(sec, t / 30);
  EXPECT_TRUE(VerifyTOTPAt(sec, code, t));
  EXPECT_TRUE(VerifyTOTPAt(sec, code, t + 30));   // previous step
  EXPECT_TRUE(VerifyTOTPAt(sec, code, t - 30));   // next step
  EXPECT_FALSE(VerifyTOTPAt(sec, code, t + 60));  // two steps ago
  EXPECT_TRUE(VerifyTOTPAt(sec, " " + code + "\n", t));
  // Five or seven digits are refused, even though the right code is contained in the longer one.
  EXPECT_FALSE(VerifyTOTPAt(sec, code.substr(1), t));
  EXPECT_FALSE(VerifyTOTPAt(sec, code + "1", t));
  std::string lower = sec;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_TRUE(VerifyTOTPAt(lower, code, t));
  // An empty or undecodable secret must refuse every code instead of computing one from an empty
  // key.
  EXPECT_FALSE(VerifyTOTPAt("", code, t));
  EXPECT_FALSE(VerifyTOTPAt("!!!", code, t));

  auto k = *GenerateTOTP("ann@example.com");
  // 32 base32 characters carry 20 bytes.
  EXPECT_EQ(k.secret.size(), 32u);
  EXPECT_EQ(k.uri, "otpauth://totp/Vostrel:ann@example.com?algorithm=SHA1&digits=6&issuer=Vostrel&period=30&secret=" +
                       k.secret);
  auto e = GenerateTOTP("");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message().rfind("auth: generate totp: ", 0), 0u);
}

TEST(PlayToken, SignVerifyTable) {
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  // The signer takes its 64-byte secret key as base64url text, while the verifier takes the 32
  // public bytes raw.
  playtoken::Signer s(B64URL(std::string_view(reinterpret_cast<char*>(sk), 64)));
  playtoken::Verifier v(std::string(reinterpret_cast<char*>(pk), 32));
  auto tok = s.Sign("asset", "tenant", "10.0.0.1", 1000);
  // A 64-byte signature takes 86 base64url characters without padding.
  EXPECT_EQ(tok.substr(tok.find('.') + 1).size(), 86u);
  // A play token is still good in the second it expires, unlike an access token.
  auto g = *v.VerifyAt(tok, "10.0.0.1", 1000);
  EXPECT_EQ(g.asset, "asset");
  EXPECT_EQ(g.ip, "10.0.0.1");
  EXPECT_EQ(v.VerifyAt(tok, "10.0.0.1", 1001).error().message(), "playtoken: invalid token: expired");
  auto mm = v.VerifyAt(tok, "10.0.0.2", 1000);
  EXPECT_EQ(mm.error().message(), "playtoken: invalid token: ip mismatch");
  EXPECT_TRUE(mm.error().is(playtoken::kInvalidToken));
  // The address is compared only when both the token and the caller supply one.
  EXPECT_TRUE(v.VerifyAt(tok, "", 1000).has_value());
  EXPECT_TRUE(v.VerifyAt(s.Sign("a", "t", "", 1000), "1.2.3.4", 1000).has_value());

  // Signs any text with the real key, so that the checks on the fields have to refuse it and not
  // the signature.
  auto sign_raw = [&](const std::string& p) {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(p.data()), p.size(), sk);
    return B64URL(p) + "." + B64URL(std::string_view(reinterpret_cast<char*>(sig), 64));
  };
  // The third entry joins a later expiry to the old signature. The last three are properly signed
  // but have three fields, five fields and an expiry that is not a number.
  std::string bad[] = {
      "nodot",
      tok.substr(0, tok.size() - 2),
      B64URL("asset|tenant||2000") + tok.substr(tok.find('.')),
      sign_raw("a|t|ip"),
      sign_raw("a|b|t|ip|1000"),
      sign_raw("a|t|ip|soon"),
  };
  // Time 0 and an empty address rule out expiry and address mismatch as the reason for the
  // refusal.
  for (auto& b : bad) EXPECT_EQ(v.VerifyAt(b, "", 0).error().message(), "playtoken: invalid token") << b;
  // A 32-byte key is the wrong length, and signing then yields an empty string instead of an
  // error.
  EXPECT_EQ(playtoken::Signer(B64URL(std::string(32, 'k'))).Sign("a", "t", "", 1), "");
}

TEST(StreamKey, ShapeAndDisplay) {
  auto k = *streamkey::New();
  EXPECT_EQ(k.key.size(), 45u);
  // The prefix is "live_" plus eight more characters.
  EXPECT_EQ(k.prefix.size(), 13u);
  EXPECT_EQ(k.prefix.substr(0, 5), "live_");
  EXPECT_EQ(k.hash.size(), 64u);
  EXPECT_TRUE(streamkey::Matches(k.key, k.hash));
  EXPECT_EQ(streamkey::Display(k.prefix), k.prefix + "\u2026");
  // A blank prefix shows as nothing, without a lone ellipsis.
  EXPECT_EQ(streamkey::Display("  "), "");
  // A key shorter than the prefix comes back whole, unlike a short API key.
  EXPECT_EQ(streamkey::PrefixOf("live"), "live");
}
