/*
 * Builds a fixed byte string from a release manifest, signs and checks it with libsodium, computes
 * SHA-256 digests, and works out which files an install writes and backs up. Sign and Verify both
 * rebuild the bytes through Canonical, so a signature covers that text and not the JSON given to
 * ParseManifest. BuildPlan and the hashing functions check no signature themselves; a caller that
 * relies on the manifest has to run Verify first.
 */
#include "release/manifest.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "base/strings.h"
#include "wire/base64.h"
#include "wire/json.h"
#include "wire/url.h"

namespace vostrel::release {
namespace {

// sodium_init returns 1 when the library is already set up, so only a negative value is failure.
// The static runs it once, even with several threads, and keeps the result.
bool SodiumReady() {
  static const bool kOk = sodium_init() >= 0;
  return kOk;
}

void AppendString(std::string& out, std::string_view s) { wire::detail::AppendString(out, s, true); }

}  // namespace

// Every byte here is signed: changing key order, spacing or number format invalidates existing
// signatures. Sorting pointers by path makes the result independent of the order in files, which
// stays untouched.
Result<std::string> Manifest::Canonical() const {
  std::vector<const FileEntry*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const FileEntry* a, const FileEntry* b) { return a->path < b->path; });
  std::string out = "{\"version\":";
  AppendString(out, version);
  out += ",\"os\":";
  AppendString(out, os);
  out += ",\"arch\":";
  AppendString(out, arch);
  out += ",\"created_at\":";
  AppendString(out, created_at);
  out += ",\"files\":";
  // An empty list is written as null, not [], and this too is part of the signed bytes.
  if (sorted.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i) out += ',';
      out += "{\"path\":";
      AppendString(out, sorted[i]->path);
      out += ",\"sha256\":";
      AppendString(out, sorted[i]->sha256);
      out += ",\"size\":" + std::to_string(sorted[i]->size) + "}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

Result<Manifest> ParseManifest(std::string_view json) {
  Manifest m;
  VOSTREL_TRY(wire::Unmarshal(json, m));
  return m;
}

// Drops CR and LF first, so base64 wrapped over several lines decodes as one run.
Result<std::string> DecodeBase64Lines(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r') clean += c;
  return wire::DecodeStd(clean);
}

Status Verify(std::string_view public_key, std::string_view signature_b64, const Manifest& m) {
  auto bad = [] { return Fail(Error(kBadSignature.name, &kBadSignature)); };
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES) return bad();
  VOSTREL_ASSIGN(std::string canon, m.Canonical());
  auto sig = DecodeBase64Lines(signature_b64);
  // The verify call takes no length for signature or key, so both sizes must be checked before it.
  if (!sig || sig->size() != crypto_sign_BYTES || !SodiumReady()) return bad();
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(canon.data()), canon.size(),
                                  reinterpret_cast<const unsigned char*>(public_key.data())) != 0)
    return bad();
  return Ok();
}

Result<std::string> Sign(std::string_view secret_key, const Manifest& m) {
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) return Fail("release: signing key is not 64 bytes");
  if (!SodiumReady()) return Fail("release: sodium init failed");
  VOSTREL_ASSIGN(std::string canon, m.Canonical());
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(canon.data()), canon.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return wire::EncodeStd(std::string_view(reinterpret_cast<char*>(sig), sizeof sig));
}

Result<Digest> HashReader(std::istream& in) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(1 << 16);
  Digest d;
  // The last read usually comes up short and sets eof and fail, yet gcount still holds its bytes:
  // 70000 bytes arrive as 65536, then 4464.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0) {
      crypto_hash_sha256_update(&st, reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(n));
      d.size += n;
    }
  }
  // Only badbit means a real read error; failbit is normal at the end.
  if (in.bad()) return Fail("read error");
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  d.hex = HexLower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
  return d;
}

Result<Digest> HashFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  return HashReader(f);
}

std::string HexSHA256(std::string_view bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// Backslashes count as slashes, so "config\app.yml" is protected like "config/app.yml".
bool IsProtected(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p == ".env" || p == "install.lock") return true;
  if (p.starts_with("var/") || p.starts_with("config/") || p.starts_with(".env.")) return true;
  return p.ends_with(".local");
}

std::string JoinPath(const std::string& dir, std::string_view rel) {
  return wire::CleanPath(dir + "/" + std::string(rel));
}

// Protected paths enter neither list. A path that stat finds under install_dir is in both; a new
// file is in apply alone.
Plan BuildPlan(const std::string& install_dir, const Manifest& m) {
  Plan p;
  for (const auto& f : m.files) {
    if (IsProtected(f.path)) continue;
    p.apply.push_back(f.path);
    struct stat st;
    if (::stat(JoinPath(install_dir, f.path).c_str(), &st) == 0) p.backup.push_back(f.path);
  }
  return p;
}

}  // namespace vostrel::release
