#include "readtoken/readtoken.h"

#include <gtest/gtest.h>

#include <chrono>

#include "wire/base64.h"

namespace vostrel::readtoken {
namespace {

Time At(int64_t unix) { return Time(std::chrono::seconds(unix)); }

std::string Reason(const Status& st) {
  if (st) return "ok";
  EXPECT_TRUE(st.error().is(kErrInvalidToken)) << st.error().message();
  std::string m = st.error().message();
  std::string pre = "readtoken: invalid token: ";
  return m.rfind(pre, 0) == 0 ? m.substr(pre.size()) : m;
}

TEST(ReadToken, Keypair) {
  auto kp = GenerateKeypair();
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->pub.size(), 43u);
  EXPECT_EQ(kp->priv.size(), 86u);
  EXPECT_EQ(DecodeKey(kp->pub, 32)->size(), 32u);
  EXPECT_EQ(DecodeKey(kp->priv, 64)->size(), 64u);
  auto other = *GenerateKeypair();
  EXPECT_NE(other.pub, kp->pub);
}

TEST(ReadToken, KeyTextErrors) {
  auto kp = *GenerateKeypair();
  auto padded = wire::EncodeURL(*DecodeKey(kp.pub, 32));  // 44 characters with '='
  auto e = DecodeKey(padded, 32);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("readtoken: bad key encoding: ", 0), 0u);
  auto w = DecodeKey(kp.priv, 32);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "readtoken: key wrong length 64 (want 32)");
  // Key errors are returned as they are, not as invalid tokens.
  auto v = Verify(padded, "k", "x.y");
  ASSERT_FALSE(v);
  EXPECT_FALSE(v.error().is(kErrInvalidToken));
  auto m = Mint(kp.pub, "k", At(1));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "readtoken: key wrong length 32 (want 64)");
}

TEST(ReadToken, ReadTokens) {
  auto kp = *GenerateKeypair();
  auto other = *GenerateKeypair();
  const int64_t now = 1'800'000'000;
  std::string tok = *Mint(kp.priv, "t/a/b", At(now));
  // Fractions of a second are dropped.
  EXPECT_EQ(*Mint(kp.priv, "t/a/b", At(now) + std::chrono::milliseconds(900)), tok);
  auto dot = tok.find('.');
  std::string exp_plus = wire::EncodeURLRaw("+" + std::to_string(now)) + tok.substr(dot);
  std::string exp_zeros = wire::EncodeURLRaw("000" + std::to_string(now)) + tok.substr(dot);
  struct Case {
    std::string name, pub, key, token;
    int64_t now;
    std::string want;
  } cases[] = {
      {"valid at expiry", kp.pub, "t/a/b", tok, now, "ok"},
      {"one second late", kp.pub, "t/a/b", tok, now + 1, "expired"},
      {"other key", kp.pub, "t/a/c", tok, now, "signature"},
      {"other keypair", other.pub, "t/a/b", tok, now, "signature"},
      {"no dot", kp.pub, "t/a/b", "abc", now, "malformed"},
      {"second dot", kp.pub, "t/a/b", tok + ".x", now, "bad sig"},
      {"padded head", kp.pub, "t/a/b", wire::EncodeURL(std::to_string(now)) + tok.substr(dot), now, "bad exp"},
      {"head not a number", kp.pub, "t/a/b", wire::EncodeURLRaw("soon") + tok.substr(dot), now, "bad exp"},
      {"plus sign", kp.pub, "t/a/b", exp_plus, now, "ok"},
      {"leading zeros", kp.pub, "t/a/b", exp_zeros, now, "ok"},
      {"short signature", kp.pub, "t/a/b", tok.substr(0, dot) + "." + wire::EncodeURLRaw("abc"), now, "signature"},
      {"scope token", kp.pub, "t/a/b", *MintScope(kp.priv, "t/a/", "r", At(now)), now, "bad exp"},
  };
  for (auto& c : cases) EXPECT_EQ(Reason(VerifyAt(c.pub, c.key, c.token, c.now)), c.want) << c.name;
  // The real clock: a token a minute ahead holds, one a minute behind is expired.
  EXPECT_TRUE(Verify(kp.pub, "k", *Mint(kp.priv, "k", Now() + std::chrono::minutes(1))));
  EXPECT_EQ(Reason(Verify(kp.pub, "k", *Mint(kp.priv, "k", Now() - std::chrono::minutes(1)))), "expired");
}

TEST(ReadToken, ScopeTokens) {
  auto kp = *GenerateKeypair();
  auto other = *GenerateKeypair();
  const int64_t now = 1'800'000'000;
  std::string r = *MintScope(kp.priv, "t/x/assets/y/", "r", At(now));
  std::string rwd = *MintScope(kp.priv, "t/x/assets/y/", "rwd", At(now));
  std::string empty = *MintScope(kp.priv, "", "rwd", At(now));
  std::string head = r.substr(0, r.find('.'));
  std::string sig = r.substr(r.find('.'));
  struct Case {
    std::string name, pub, key, op, token;
    int64_t now;
    std::string want;
  } cases[] = {
      {"read inside", kp.pub, "t/x/assets/y/hls/master.m3u8", "r", r, now, "ok"},
      {"write with r", kp.pub, "t/x/assets/y/hls/master.m3u8", "w", r, now, "op not allowed"},
      {"delete with rwd", kp.pub, "t/x/assets/y/a", "d", rwd, now, "ok"},
      {"outside", kp.pub, "t/x/assets/z/file", "r", r, now, "key outside scope"},
      {"empty prefix", kp.pub, "t/x/assets/y/a", "r", empty, now, "key outside scope"},
      {"expired", kp.pub, "t/x/assets/y/a", "r", r, now + 1, "expired"},
      {"at expiry", kp.pub, "t/x/assets/y/a", "r", r, now, "ok"},
      {"other keypair", other.pub, "t/x/assets/y/a", "r", r, now, "signature"},
      {"no dot", kp.pub, "t/x/assets/y/a", "r", "abc", now, "malformed"},
      {"bad head", kp.pub, "t/x/assets/y/a", "r", "@@" + sig, now, "bad head"},
      {"read token", kp.pub, "t/x/assets/y/a", "r", *Mint(kp.priv, "t/x/assets/y/a", At(now)), now, "bad head fields"},
      {"bad exp", kp.pub, "t/x/assets/y/a", "r", wire::EncodeURLRaw("t/x/|r|later") + sig, now, "bad exp"},
      {"bad sig", kp.pub, "t/x/assets/y/a", "r", r + ".x", now, "bad sig"},
      {"widened ops", kp.pub, "t/x/assets/y/a", "w",
       wire::EncodeURLRaw("t/x/assets/y/|rwd|" + std::to_string(now)) + sig, now, "signature"},
      {"widened prefix", kp.pub, "t/x/assets/z/a", "r", wire::EncodeURLRaw("t/x/|r|" + std::to_string(now)) + sig, now,
       "signature"},
  };
  for (auto& c : cases) EXPECT_EQ(Reason(VerifyScopeAt(c.pub, c.key, c.op, c.token, c.now)), c.want) << c.name;
  (void)head;
}

}  // namespace
}  // namespace vostrel::readtoken
