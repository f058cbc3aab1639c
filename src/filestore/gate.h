#pragma once
// The file store's gate: short-lived Ed25519-signed tokens that carry a
// visitor from one public step to the next (landing page → download "dt",
// password unlock → "pt", solved challenge → "ct"), and the proof-of-work
// challenges themselves. Nothing is stored: a token binds its kind, the file,
// the client address and its expiry, and a challenge binds the file, the
// address and its difficulty (that a solution is used once is the verifying
// route's to keep). Read-only after construction; safe from any thread.
//
// Token: base64url(payload) "." base64url(signature), both unpadded; the
// payload is fields joined by "|": kind, file id, address, expiry (Unix
// seconds) for tokens; "nonce", file id, address, difficulty, expiry for
// challenges.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::filestore {

struct Challenge {
  std::string nonce;  // the challenge token
  int difficulty = 0;
};

class Gate {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds
  // Keys as unpadded base64url: the 64-byte private key and the 32-byte public
  // key. A key of another length is left empty: minting then answers empty
  // text, verifying false. Never fails.
  Gate(std::string_view public_key_b64, std::string_view private_key_b64, Clock now = nullptr);

  std::string MintToken(std::string_view kind, std::string_view file_id, std::string_view ip,
                        std::chrono::seconds lifetime) const;
  bool VerifyToken(std::string_view kind, std::string_view file_id, std::string_view ip, std::string_view token) const;

  // A difficulty of 0 or less becomes 1.
  Challenge IssueChallenge(std::string_view ip, std::string_view file_id, int difficulty,
                           std::chrono::seconds lifetime) const;
  // The signature, file, address and expiry are checked before any hashing.
  // On success *expires (when given) is the challenge's expiry.
  bool VerifySolution(std::string_view ip, std::string_view file_id, std::string_view challenge, int64_t counter,
                      int64_t* expires = nullptr) const;

  bool CanMint() const { return priv_.size() == 64; }

 private:
  std::string sign(std::string_view payload) const;
  bool VerifySigned(std::string_view token, std::string* payload) const;
  int64_t now() const;

  std::string priv_, pub_;
  Clock now_;
};

// SHA-256 of the challenge text, "|" and the counter in decimal.
std::string SolutionDigest(std::string_view challenge, int64_t counter);
// Leading zero bits of a digest, from the first byte's top bit (256 for all zeros).
int LeadingZeroBits(std::string_view digest);
// Tries the counters 0, 1, 2, … up to max_tries; the first that reaches difficulty.
std::optional<int64_t> SolveChallenge(std::string_view challenge, int difficulty, int64_t max_tries);

}  // namespace vostrel::filestore
