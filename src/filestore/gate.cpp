/*
 * Issues and checks signed tokens and proof-of-work challenges. Each is a "|"-separated payload
 * and its Ed25519 signature, both in base64url and joined by a dot. File, address and expiry
 * travel inside the payload, so checking needs only the public key and the clock, with no stored
 * record. MintToken and IssueChallenge go through sign; VerifyToken and VerifySolution go through
 * VerifySigned before they read a single field.
 */
#include "filestore/gate.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <charconv>
#include <ctime>
#include <vector>

#include "auth/codec.h"
#include "base/strings.h"

namespace vostrel::filestore {
using auth::detail::B64URL;
using auth::detail::UnB64URL;

namespace {

// Empty fields are kept: "a||b" gives three, and empty text gives one. The views point into p,
// which must outlive them.
std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '|') {
      f.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return f;
}

// A signed decimal; a leading "+" is accepted as the expiry writer never emits one but parsers do.
bool ParseInt(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // from_chars takes no leading "+", hence the strip above. The whole text must be used up, so
  // "12x" is refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// A key that does not decode or has the wrong length is left empty without an error. sign then
// returns an empty string and VerifySigned returns false. With only the public key set, a Gate can
// check tokens but not issue them.
Gate::Gate(std::string_view pub, std::string_view priv, Clock now) : now_(std::move(now)) {
  if (auto k = UnB64URL(priv); k && k->size() == crypto_sign_SECRETKEYBYTES) priv_ = *k;
  if (auto k = UnB64URL(pub); k && k->size() == crypto_sign_PUBLICKEYBYTES) pub_ = *k;
}

// Unix time in seconds, the unit of the expiry fields; a clock passed to the constructor takes
// precedence.
int64_t Gate::now() const { return now_ ? now_() : static_cast<int64_t>(std::time(nullptr)); }

// Without a private key the result is empty, and MintToken passes that on, so callers must be
// ready for an empty token.
std::string Gate::sign(std::string_view payload) const {
  if (priv_.size() != crypto_sign_SECRETKEYBYTES) return "";
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                       reinterpret_cast<const unsigned char*>(priv_.data()));
  return B64URL(payload) + "." + B64URL(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

bool Gate::VerifySigned(std::string_view token, std::string* payload) const {
  // The base64url alphabet has no dot, so the first one separates payload from signature.
  auto dot = token.find('.');
  if (dot == std::string_view::npos || pub_.size() != crypto_sign_PUBLICKEYBYTES) return false;
  auto p = UnB64URL(token.substr(0, dot));
  auto sig = UnB64URL(token.substr(dot + 1));
  // The length must be checked first, since the verify call reads crypto_sign_BYTES bytes whatever
  // the string holds.
  if (!p || !sig || sig->size() != crypto_sign_BYTES) return false;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(p->data()), p->size(),
                                  reinterpret_cast<const unsigned char*>(pub_.data())) != 0)
    return false;
  *payload = std::move(*p);
  return true;
}

// The layout is kind, file, address, expiry. VerifyToken reads the fields by position, so the two
// must change together.
std::string Gate::MintToken(std::string_view kind, std::string_view file_id, std::string_view ip,
                            std::chrono::seconds lifetime) const {
  std::string payload = std::string(kind) + "|" + std::string(file_id) + "|" + std::string(ip) + "|" +
                        std::to_string(now() + lifetime.count());
  return sign(payload);
}

bool Gate::VerifyToken(std::string_view kind, std::string_view file_id, std::string_view ip,
                       std::string_view token) const {
  std::string payload;
  if (token.empty() || !VerifySigned(token, &payload)) return false;
  auto f = Split(payload);
  int64_t exp = 0;
  // The exact field count also keeps a signed challenge, which has five or six fields, from
  // passing as a token. A visitor whose address has changed needs a new token.
  if (f.size() != 4 || f[0] != kind || f[1] != file_id || f[2] != ip || !ParseInt(f[3], &exp)) return false;
  // The expiry second itself still counts: with exp 1000 the token holds at 1000 and fails at
  // 1001.
  return exp >= now();
}

Challenge Gate::IssueChallenge(std::string_view ip, std::string_view file_id, int difficulty,
                               std::chrono::seconds lifetime) const {
  // The difficulty is signed along with the rest, so a solver cannot lower it; the returned copy
  // only tells the client how much work to do.
  if (difficulty <= 0) difficulty = 1;
  // The random field keeps two challenges of one file, address and second
  // apart: each is solved once, so equal ones refused the second viewer.
  unsigned char salt[12];
  randombytes_buf(salt, sizeof salt);
  std::string payload = "nonce|" + std::string(file_id) + "|" + std::string(ip) + "|" + std::to_string(difficulty) +
                        "|" + std::to_string(now() + lifetime.count()) + "|" +
                        HexLower({reinterpret_cast<char*>(salt), sizeof salt});
  return {sign(payload), difficulty};
}

// Checks the signature, the binding to file and address, the expiry and then the work, in that
// order. expires may be null and is set only on success.
bool Gate::VerifySolution(std::string_view ip, std::string_view file_id, std::string_view challenge, int64_t counter,
                          int64_t* expires) const {
  std::string payload;
  if (!VerifySigned(challenge, &payload)) return false;
  auto f = Split(payload);
  // Five fields: a challenge issued before the random field was added.
  if ((f.size() != 5 && f.size() != 6) || f[0] != "nonce" || f[1] != file_id || f[2] != ip) return false;
  int64_t difficulty = 0, exp = 0;
  if (!ParseInt(f[3], &difficulty) || !ParseInt(f[4], &exp) || exp < now()) return false;
  // The required difficulty comes from the signed payload, not from the caller. The hash covers
  // the whole challenge text, signature included, so a counter found for one challenge does not
  // carry over to another.
  if (LeadingZeroBits(SolutionDigest(challenge, counter)) < difficulty) return false;
  if (expires) *expires = exp;
  return true;
}

// Returns the 32 raw digest bytes, not hex. The hashed text is the challenge, "|" and the decimal
// counter; SolveChallenge builds the same text and has to stay in step.
std::string SolutionDigest(std::string_view challenge, int64_t counter) {
  std::string text = std::string(challenge) + "|" + std::to_string(counter);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Counts from the top bit of the first byte: the bytes 00 1F give 8 + 3 = 11, and 32 zero bytes
// give 256.
int LeadingZeroBits(std::string_view digest) {
  int n = 0;
  for (char ch : digest) {
    auto b = static_cast<unsigned char>(ch);
    if (b == 0) {
      n += 8;
      continue;
    }
    // b is not zero here, so a set bit reaches the top and the loop ends.
    while (!(b & 0x80)) {
      ++n;
      b = static_cast<unsigned char>(b << 1);
    }
    break;
  }
  return n;
}

// Tries counters from 0 up to max_tries - 1 and returns the first that fits. Each further bit
// doubles the expected work: difficulty 18 takes about 262,144 tries on average, so a small
// max_tries often ends without a result.
std::optional<int64_t> SolveChallenge(std::string_view challenge, int difficulty, int64_t max_tries) {
  std::string prefix = std::string(challenge) + "|";
  for (int64_t c = 0; c < max_tries; ++c) {
    std::string text = prefix + std::to_string(c);
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    if (LeadingZeroBits(std::string_view(reinterpret_cast<const char*>(d), sizeof d)) >= difficulty) return c;
  }
  return std::nullopt;
}

}  // namespace vostrel::filestore
