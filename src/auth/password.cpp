/*
 * Hashes and checks passwords and API keys with argon2id, and makes the random texts that keys and
 * tokens are built from. Every derivation goes through Derive, which holds a slot of the
 * process-wide HashGate while it runs, so callers may block there. A stored hash carries its own
 * parameters and salt, and VerifyPassword derives again with those. API keys use the same hashing
 * over the whole key, with a readable prefix that can be cut off again for lookup.
 */
#include <argon2.h>
#include <sodium.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/codec.h"

namespace vostrel::auth {
using namespace detail;

namespace {
// HashPassword repeats the first three values as literal text in the hash. Change both together,
// or new hashes will be derived with other parameters than they state and will not verify.
constexpr uint32_t kM = 65536, kT = 1, kP = 4, kKeyLen = 32, kSaltLen = 16;

// Bounds memory under bursts of sign-ins and API-key requests.
class HashGate {
 public:
  static HashGate& get() {
    static HashGate g;
    return g;
  }
  void set(int n) {
    std::lock_guard lk(mu_);
    // Below 1 the wait in acquire could never end. Lowering the limit does not stop running
    // derivations; newcomers wait until enough have finished.
    max_ = n < 1 ? 1 : n;
    // A raised limit may open several slots at once, so all waiters look again; release frees one
    // slot and wakes one.
    cv_.notify_all();
  }
  void acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return busy_ < max_; });
    ++busy_;
  }
  void release() {
    std::lock_guard lk(mu_);
    --busy_;
    cv_.notify_one();
  }

 private:
  HashGate() {
    unsigned hw = std::thread::hardware_concurrency();
    // Half the hardware threads, but at least 2: 8 threads give 4, and an unknown count, reported
    // as 0, gives 2.
    max_ = hw >= 4 ? static_cast<int>(hw / 2) : 2;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int max_, busy_ = 0;
};

struct GateHold {
  GateHold() { HashGate::get().acquire(); }
  ~GateHold() { HashGate::get().release(); }
};

// The caller sizes out beforehand; its size is the key length that argon2 derives.
bool Derive(std::string_view pw, std::string_view salt, uint32_t t, uint32_t m, uint32_t p, std::string& out) {
  GateHold hold;
  int rc = argon2id_hash_raw(t, m, p, pw.data(), pw.size(), salt.data(), salt.size(), out.data(), out.size());
  return rc == ARGON2_OK;
}

template <class T>
bool ParseUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed and fit the type: "4x" fails, and so does a p of 256, which is
  // read into 8 bits.
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

void SetMaxConcurrentHashes(int n) { HashGate::get().set(n); }

Result<std::string> HashPassword(std::string_view password) {
  if (sodium_init() < 0) return Fail("auth: read salt: random source unavailable");
  std::string salt(kSaltLen, '\0');
  randombytes_buf(salt.data(), salt.size());
  std::string key(kKeyLen, '\0');
  if (!Derive(password, salt, kT, kM, kP, key)) return Fail("auth: hash password: argon2 failed");
  return "$argon2id$v=19$m=65536,t=1,p=4$" + B64Std(salt) + "$" + B64Std(key);
}

Result<bool> VerifyPassword(std::string_view password, std::string_view encoded) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end to store the last piece. The leading "$" yields an empty first
  // piece, hence six parts for five "$".
  for (size_t i = 0; i <= encoded.size(); ++i) {
    if (i == encoded.size() || encoded[i] == '$') {
      parts.push_back(encoded.substr(start, i - start));
      start = i + 1;
    }
  }
  auto bad = [] { return Fail(Error(kInvalidHash.name, &kInvalidHash)); };
  if (parts.size() != 6 || parts[1] != "argon2id") return bad();
  int64_t v;
  if (parts[2].substr(0, 2) != "v=" || !ParseUint(parts[2].substr(2), v)) return bad();
  // "m=%d,t=%d,p=%d"
  auto mp = parts[3];
  uint32_t m, t;
  uint8_t p;
  auto c1 = mp.find(','), c2 = mp.find(',', c1 == std::string_view::npos ? 0 : c1 + 1);
  if (c1 == std::string_view::npos || c2 == std::string_view::npos) return bad();
  auto sm = mp.substr(0, c1), st = mp.substr(c1 + 1, c2 - c1 - 1), sp = mp.substr(c2 + 1);
  if (sm.substr(0, 2) != "m=" || st.substr(0, 2) != "t=" || sp.substr(0, 2) != "p=") return bad();
  if (!ParseUint(sm.substr(2), m) || !ParseUint(st.substr(2), t) || !ParseUint(sp.substr(2), p)) return bad();
  auto salt = UnB64Std(parts[4]);
  auto want = UnB64Std(parts[5]);
  if (!salt || !want) return bad();
  // Parameters the library cannot run (zero passes or lanes, absurd memory,
  // tiny salt) never match rather than fail the process.
  if (t == 0 || p == 0 || m < 8u * p || m > (1u << 22) || want->size() < 4 || salt->size() < 8) return false;
  // Length and parameters come from the stored hash, so older hashes keep verifying after the
  // constants change.
  std::string got(want->size(), '\0');
  if (!Derive(password, *salt, t, m, p, got)) return false;
  return ConstEq(got, *want);
}

bool VerifyAPIKey(std::string_view presented, std::string_view stored_hash) {
  auto r = VerifyPassword(presented, stored_hash);
  // A malformed stored hash counts as a plain mismatch here.
  return r && *r;
}

std::string RandToken(std::size_t n) {
  if (sodium_init() < 0) std::abort();
  std::string b(n, '\0');
  randombytes_buf(b.data(), n);
  return B64URL(b);
}

std::string RandAlnum(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (sodium_init() < 0) std::abort();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char c;
    randombytes_buf(&c, 1);
    if (c >= 248) continue;  // 4*62: keeps every letter equally likely
    out.push_back(kAlphabet[c % 62]);
  }
  return out;
}

Result<APIKey> GenerateAPIKey(std::string_view env) {
  APIKey k;
  std::string a = RandAlnum(10), b = RandAlnum(32);
  // The random parts contain no "_", so env must not either: APIKeyPrefix counts underscores to
  // find where the prefix ends.
  k.prefix = "vk_" + std::string(env) + "_" + a;
  k.key = k.prefix + "_" + b;
  VOSTREL_ASSIGN(k.hash, HashPassword(k.key));
  return k;
}

std::string APIKeyPrefix(std::string_view presented) {
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    pos = presented.find('_', pos);
    if (pos == std::string_view::npos) return "";
    // Steps past the first two underscores but stays on the third, which ends the prefix:
    // "vk_test_abc_xyz" gives "vk_test_abc".
    if (i < 2) ++pos;
  }
  return std::string(presented.substr(0, pos));
}

}  // namespace vostrel::auth
