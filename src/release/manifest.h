#pragma once
// A release: a gzip tar bundle of the installation tree, a manifest naming
// every file with its SHA-256, and a detached Ed25519 signature over the
// manifest's canonical form (not over the manifest file's bytes, so white
// space, key order and unknown keys in the file do not matter).
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"

namespace vostrel::release {

struct FileEntry {
  std::string path;    // relative to the installation directory, forward slashes
  std::string sha256;  // 64 lower-case hexadecimal digits
  int64_t size = 0;
  VOSTREL_FIELDS(path, sha256, size)
};

struct Manifest {
  std::string version;
  std::string os;
  std::string arch;
  std::string created_at;  // carried and signed, never interpreted
  std::vector<FileEntry> files;
  VOSTREL_FIELDS(version, os, arch, created_at, files)

  // Compact JSON with the files sorted by path; the caller's order is kept.
  Result<std::string> Canonical() const;
};

// Standard JSON decoding: unknown keys ignored, missing keys left empty.
Result<Manifest> ParseManifest(std::string_view json);

inline constexpr ErrorKind kBadSignature{"release: signature verification failed"};
// Every failure (bad key, undecodable or wrong-length signature, no match)
// is the one kBadSignature error.
Status Verify(std::string_view public_key, std::string_view signature_b64, const Manifest& m);
// The base64 signature of m's canonical form under a 64-byte Ed25519 secret key.
Result<std::string> Sign(std::string_view secret_key, const Manifest& m);

struct Digest {
  std::string hex;
  int64_t size = 0;
};
Result<Digest> HashReader(std::istream& in);
Result<Digest> HashFile(const std::string& path);
std::string HexSHA256(std::string_view bytes);

// Paths an update never touches: .env, install.lock, var/, config/, .env.*, *.local.
bool IsProtected(std::string_view path);

struct Plan {
  std::vector<std::string> apply;   // every unprotected path, manifest order
  std::vector<std::string> backup;  // those that exist in the installation now
};
Plan BuildPlan(const std::string& install_dir, const Manifest& m);

// Standard base64 with padding; line feeds and carriage returns inside are skipped.
Result<std::string> DecodeBase64Lines(std::string_view text);

// install_dir joined with a manifest path (forward slashes), cleaned.
std::string JoinPath(const std::string& dir, std::string_view rel);

}  // namespace vostrel::release
