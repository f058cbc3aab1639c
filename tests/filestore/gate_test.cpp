// Gate tokens and proof-of-work challenges: binding, expiry, encodings and
// the solver.
#include "filestore/gate.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "auth/codec.h"

namespace vostrel::filestore {
namespace {
using auth::detail::B64URL;
using std::chrono::seconds;

struct Keys {
  std::string pub, priv;
};
// Returns the pair in unpadded URL-safe base64, the form in which Gate takes its keys.
Keys NewKeys() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  return {B64URL(std::string(reinterpret_cast<char*>(pk), sizeof pk)),
          B64URL(std::string(reinterpret_cast<char*>(sk), sizeof sk))};
}

// The two ids differ in their first digit alone, so refusing kOther shows that the near-identical
// id is not enough.
const std::string kFile = "0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d";
const std::string kOther = "1b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d";

// Each refusal changes one thing from the accepted call, so it can be put down to that one
// binding.
TEST(Gate, TokenBindsKindFileAddressAndExpiry) {
  auto k = NewKeys();
  int64_t now = 1'800'000'000;
  // The clock reads now by reference, so adding to now moves the gate's time without sleeping. The
  // variable must outlive the gate.
  Gate g(k.pub, k.priv, [&] { return now; });
  auto dt = g.MintToken("dt", kFile, "10.0.0.1", seconds(3600));
  ASSERT_FALSE(dt.empty());
  EXPECT_TRUE(g.VerifyToken("dt", kFile, "10.0.0.1", dt));
  EXPECT_FALSE(g.VerifyToken("pt", kFile, "10.0.0.1", dt));
  EXPECT_FALSE(g.VerifyToken("ct", kFile, "10.0.0.1", dt));
  EXPECT_FALSE(g.VerifyToken("dt", kOther, "10.0.0.1", dt));
  EXPECT_FALSE(g.VerifyToken("dt", kFile, "10.0.0.2", dt));
  EXPECT_FALSE(g.VerifyToken("dt", kFile, "10.0.0.1", ""));
  // Minted at 1800000000 for 3600 seconds, the token is good through 1800003600 and refused at
  // 1800003601.
  now += 3600;  // the second it expires in still counts
  EXPECT_TRUE(g.VerifyToken("dt", kFile, "10.0.0.1", dt));
  now += 1;
  EXPECT_FALSE(g.VerifyToken("dt", kFile, "10.0.0.1", dt));
}

TEST(Gate, RefusesOtherEncodingsAndKeys) {
  auto k = NewKeys();
  Gate g(k.pub, k.priv);
  auto t = g.MintToken("pt", kFile, "::1", seconds(300));
  ASSERT_TRUE(g.VerifyToken("pt", kFile, "::1", t));
  std::string std_alpha = t;
  for (char& c : std_alpha) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // A token may happen to hold neither '-' nor '_'. The swapped text is then the valid token
  // itself, and there is nothing to refuse.
  if (std_alpha != t) {
    EXPECT_FALSE(g.VerifyToken("pt", kFile, "::1", std_alpha));
  }
  // Padding and an extra part leave the original token intact inside, so an exact form is demanded
  // and not just a readable one.
  EXPECT_FALSE(g.VerifyToken("pt", kFile, "::1", t + "="));
  EXPECT_FALSE(g.VerifyToken("pt", kFile, "::1", t + ".x"));
  std::string flipped = t;
  // Picks a letter that is sure to differ from the one there, so the token really changes.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(g.VerifyToken("pt", kFile, "::1", flipped));
  // Another key pair verifies nothing of ours.
  auto other = NewKeys();
  EXPECT_FALSE(Gate(other.pub, other.priv).VerifyToken("pt", kFile, "::1", t));
  // A private key of 32 bytes mints nothing; a public key of 64 bytes checks nothing.
  Gate short_priv(k.pub, B64URL(std::string(32, 'x')));
  // An empty string is how MintToken reports failure, so callers have to check for it.
  EXPECT_EQ(short_priv.MintToken("dt", kFile, "a", seconds(60)), "");
  Gate long_pub(B64URL(std::string(64, 'x')), k.priv);
  EXPECT_FALSE(long_pub.VerifyToken("pt", kFile, "::1", t));
}

// Counts from the highest bit of the first byte. 00 3f gives 8 + 2 = 10, and 00 00 01 gives 8 + 8
// + 7 = 23. The strings with zero bytes are built with explicit lengths, as a plain literal would
// stop at the first zero.
TEST(Gate, LeadingZeroBits) {
  struct Case {
    std::string digest;
    int want;
  } cases[] = {
      {std::string("\x00\x3f", 2) + std::string(30, '\xff'), 10},
      {std::string("\x80") + std::string(31, '\0'), 0},
      {std::string(32, '\0'), 256},
      {std::string("\x00\x00\x01", 3) + std::string(29, '\xff'), 23},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingZeroBits(c.digest), c.want);
}

TEST(Gate, ChallengeSolvedByTheSolver) {
  auto k = NewKeys();
  int64_t now = 1'800'000'000;
  Gate g(k.pub, k.priv, [&] { return now; });
  auto ch = g.IssueChallenge("10.1.1.1", kFile, 12, seconds(300));
  EXPECT_EQ(ch.difficulty, 12);
  // Twelve zero bits take about 4096 tries on average. The limit of 1 << 22, about four million,
  // leaves such a margin that failing by chance is practically ruled out.
  auto counter = SolveChallenge(ch.nonce, ch.difficulty, 1 << 22);
  ASSERT_TRUE(counter);
  EXPECT_GE(LeadingZeroBits(SolutionDigest(ch.nonce, *counter)), 12);
  int64_t exp = 0;
  EXPECT_TRUE(g.VerifySolution("10.1.1.1", kFile, ch.nonce, *counter, &exp));
  // The expiry comes back through the optional last argument: 300 seconds after the issue time.
  EXPECT_EQ(exp, now + 300);
  EXPECT_FALSE(g.VerifySolution("10.1.1.2", kFile, ch.nonce, *counter));
  EXPECT_FALSE(g.VerifySolution("10.1.1.1", "00000000-0000-4000-8000-000000000009", ch.nonce, *counter))
      << "a challenge is for its own file";
  // Two viewers behind one address open the file in the same second: each
  // gets a challenge of its own, since a solved one is refused a second time.
  auto other = g.IssueChallenge("10.1.1.1", kFile, 12, seconds(300));
  // Address, file, difficulty and clock are all the same here, so the nonce must also carry
  // something of its own.
  EXPECT_NE(other.nonce, ch.nonce);
  auto other_counter = SolveChallenge(other.nonce, other.difficulty, 1 << 22);
  ASSERT_TRUE(other_counter);
  EXPECT_TRUE(g.VerifySolution("10.1.1.1", kFile, other.nonce, *other_counter));
  // A counter that does not reach the difficulty.
  int64_t bad = 0;
  while (LeadingZeroBits(SolutionDigest(ch.nonce, bad)) >= 12) ++bad;
  // The loop above ends almost at once, as about 4095 of 4096 counters fall short of 12 bits.
  EXPECT_FALSE(g.VerifySolution("10.1.1.1", kFile, ch.nonce, bad));
  // One second past the expiry. The same counter was accepted earlier, so time alone causes the
  // refusal.
  now += 301;
  EXPECT_FALSE(g.VerifySolution("10.1.1.1", kFile, ch.nonce, *counter));
}

// Difficulties of 0 and below are raised to 1, so some work is always asked for. Challenges and
// tokens come from the same keys, yet neither may pass as the other: otherwise a nonce, handed out
// before any work is done, could serve as a download token.
TEST(Gate, ChallengeDifficultyFloorsAtOneAndIsNotAToken) {
  auto k = NewKeys();
  Gate g(k.pub, k.priv);
  EXPECT_EQ(g.IssueChallenge("a", kFile, 0, seconds(60)).difficulty, 1);
  EXPECT_EQ(g.IssueChallenge("a", kFile, -5, seconds(60)).difficulty, 1);
  auto ch = g.IssueChallenge("a", kFile, 1, seconds(60));
  EXPECT_FALSE(g.VerifyToken("dt", kFile, "a", ch.nonce));
  auto dt = g.MintToken("dt", kFile, "a", seconds(60));
  EXPECT_FALSE(g.VerifySolution("a", kFile, dt, 0));
}

}  // namespace
}  // namespace vostrel::filestore
