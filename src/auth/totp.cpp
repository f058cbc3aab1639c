/*
 * Creates TOTP secrets with their otpauth URI and checks six-digit codes against them. A secret
 * travels as base32 text; Prepare turns it back into key bytes, and Hotp computes the code for one
 * time step. TOTPStepAt does the actual matching and reports the step, while the Verify functions
 * reduce that to yes or no. Nothing is remembered between calls, so refusing a used step is up to
 * the caller.
 */
#include <sodium.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "auth/auth.h"
#include "auth/codec.h"
#include "base/strings.h"

namespace vostrel::auth {
using namespace detail;

namespace {
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string B32enc(std::string_view in) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits shifted out at the top have already been written, and the mask below ignores any
    // that remain.
    buf = buf << 8 | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kB32[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Fills the last character with zero bits: the byte 0xFF gives 11111 and 11100, "74". No "=" is
  // added; Prepare supplies it when decoding.
  if (bits > 0) out.push_back(kB32[(buf << (5 - bits)) & 31]);
  return out;
}

// Decodes padded upper-case base32 (RFC 4648).
bool B32dec(std::string_view in, std::string& out) {
  if (in.size() % 8 != 0) return false;
  size_t end = in.size();
  while (end > 0 && in[end - 1] == '=') --end;
  size_t pad = in.size() - end;
  // A last block of 2, 4, 5 or 7 characters holds 1, 2, 3 or 4 bytes; other lengths cannot come
  // from whole bytes.
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) return false;
  uint64_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    // Searching exactly 32 characters leaves out the closing NUL, and an "=" before the end is
    // refused here too.
    const char* p = std::char_traits<char>::find(kB32, 32, in[i]);
    if (!p) return false;
    buf = buf << 5 | static_cast<uint64_t>(p - kB32);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((buf >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return true;
}

std::string UrlEscape(std::string_view s, bool path) {
  static constexpr char kH[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    if (path &&
        (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == ',' || c == '/' || c == ';'))
      keep = true;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (!path && c == ' ') {
      // A space becomes "+" in a query value but "%20" in a path.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kH[c >> 4]);
      out.push_back(kH[c & 15]);
    }
  }
  return out;
}

std::string Hotp(std::string_view key, uint64_t counter) {
  char msg[8];
  // The counter is hashed as eight bytes, highest first, whatever the byte order of the machine.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::string mac = HMAC("sha1", key, std::string_view(msg, 8));
  // The low four bits of the last SHA-1 byte pick an offset from 0 to 15, so the four bytes read
  // end at index 18 at most, within the 20.
  int off = mac[19] & 0xf;
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1] & 0xff) << 16) |
                 (static_cast<uint32_t>(mac[off + 2] & 0xff) << 8) | static_cast<uint32_t>(mac[off + 3] & 0xff);
  char buf[8];
  // Leading zeros belong to the code: 1234 becomes "001234".
  std::snprintf(buf, sizeof buf, "%06u", bin % 1000000u);
  return buf;
}

bool Prepare(std::string_view secret, std::string& key) {
  // Accepts secrets typed in lower case or without padding: 26 characters get six "=" before
  // decoding.
  std::string s(TrimSpace(secret));
  while (s.size() % 8) s.push_back('=');
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return B32dec(s, key);
}
}  // namespace

Result<TOTPKey> GenerateTOTP(std::string_view account) {
  if (account.empty()) return Fail("auth: generate totp: AccountName must be set");
  if (sodium_init() < 0) std::abort();
  // 20 bytes are 160 bits, exactly 32 base32 characters, so the secret needs no padding in the
  // URI.
  std::string raw(20, '\0');
  randombytes_buf(raw.data(), raw.size());
  TOTPKey k;
  k.secret = B32enc(raw);
  const std::string issuer = "Vostrel";
  k.uri = "otpauth://totp/" + UrlEscape(issuer + ":" + std::string(account), true) +
          "?algorithm=SHA1&digits=6&issuer=" + UrlEscape(issuer, false) + "&period=30&secret=" + k.secret;
  return k;
}

std::string TOTPCode(std::string_view secret, int64_t counter) {
  std::string key;
  // An unreadable secret gives an empty code, not an error.
  if (!Prepare(secret, key)) return "";
  return Hotp(key, static_cast<uint64_t>(counter));
}

std::optional<int64_t> TOTPStepAt(std::string_view secret, std::string_view code_in, int64_t now) {
  if (secret.empty() || code_in.empty()) return std::nullopt;
  std::string code(TrimSpace(code_in));
  if (code.size() != 6) return std::nullopt;
  std::string key;
  if (!Prepare(secret, key)) return std::nullopt;
  int64_t t = now / 30;
  // One step either way is accepted for clock drift, the current one first: at 65 s, t is 2 and
  // the steps tried are 2, 3 and 1. The step that matched is returned, which may differ from the
  // current one.
  for (int64_t c : {t, t + 1, t - 1}) {
    if (ConstEq(Hotp(key, static_cast<uint64_t>(c)), code)) return c;
  }
  return std::nullopt;
}

bool VerifyTOTPAt(std::string_view secret, std::string_view code, int64_t now) {
  return TOTPStepAt(secret, code, now).has_value();
}

namespace {
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

bool VerifyTOTP(std::string_view secret, std::string_view code) { return VerifyTOTPAt(secret, code, UnixNow()); }

std::optional<int64_t> TOTPStep(std::string_view secret, std::string_view code) {
  return TOTPStepAt(secret, code, UnixNow());
}

}  // namespace vostrel::auth
