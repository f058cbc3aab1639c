/*
 * Makes, parses and prints 16-byte ids. New ids are cut from a per-thread block of random bytes,
 * which is refilled when it runs out or when a counter raised in forked children shows that the
 * block was filled before the fork. Parsing strips a prefix or braces first and then decodes two
 * hex digits per byte; printing gives the hyphenated lower-case form, which parses back to the
 * same value.
 */
#include "base/uuid.h"

#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <cstring>

namespace vostrel {
namespace {
int Hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Random bytes for new ids, taken from the system in blocks of 32 ids per
// thread instead of one call each. A forked child takes fresh ones: it must
// not hand out the ids its parent will.
std::atomic<unsigned> fork_generation{0};
void NoteFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBlock {
  unsigned char bytes[16 * 32];
  // Starts out as fully used, so the first Take fills the block.
  size_t used = sizeof bytes;
  unsigned generation = 0;
  void Take(unsigned char* out, size_t n) {
    // Runs once per process, before the first read of the fork counter below.
    static const bool kReady = [] {
      bool ok = sodium_init() >= 0;
      pthread_atfork(nullptr, nullptr, NoteFork);
      return ok;
    }();
    (void)kReady;
    unsigned g = fork_generation.load(std::memory_order_relaxed);
    // The 512 bytes serve exactly 32 ids: at used = 496 the sum is 512 and still fits, at 512 the
    // block is refilled.
    if (used + n > sizeof bytes || g != generation) {
      randombytes_buf(bytes, sizeof bytes);
      used = 0;
      generation = g;
    }
    std::memcpy(out, bytes + used, n);
    // What was handed out is not kept.
    sodium_memzero(bytes + used, n);
    used += n;
  }
};
}  // namespace

Uuid Uuid::New() {
  thread_local RandomBlock block;
  Uuid u;
  block.Take(u.bytes.data(), u.bytes.size());
  // Sets version 4 and the variant bits 10: random bytes 0xff and 0xff become 0x4f and 0xbf.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

std::optional<Uuid> Uuid::Parse(std::string_view s) {
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  Uuid u;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    // Offset of each byte's first digit, stepping over the hyphens at 8, 13, 18 and 23.
    static constexpr int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
      int h = Hexval(s[kPos[i]]), l = Hexval(s[kPos[i] + 1]);
      if (h < 0 || l < 0) return std::nullopt;
      u.bytes[i] = static_cast<uint8_t>(h << 4 | l);
    }
    return u;
  }
  if (s.size() == 32) {
    for (int i = 0; i < 16; ++i) {
      int h = Hexval(s[2 * i]), l = Hexval(s[2 * i + 1]);
      if (h < 0 || l < 0) return std::nullopt;
      u.bytes[i] = static_cast<uint8_t>(h << 4 | l);
    }
    return u;
  }
  return std::nullopt;
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

bool Uuid::IsZero() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

}  // namespace vostrel
