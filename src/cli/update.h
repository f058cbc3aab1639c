#pragma once
// Pieces of the update command shared with install, rollback and tests.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "release/manifest.h"

namespace vostrel::cli {

// The release signing key and release host compiled into this build.
const std::string& BuiltinReleasePublicKey();  // base64 text; may be empty
const std::string& DefaultReleaseBase();

inline constexpr int64_t kMaxDownloadBytes = 536870912;  // 512 MiB

std::string DeriveBundleUrl(std::string base, const std::string& version, const std::string& arch);
std::string ResolveBundleUrl(const std::string& explicit_url, const std::string& release_base);

struct Download {
  std::string bundle;
  std::string signature;
  release::Manifest manifest;
};
Result<Download> DownloadLatestBundle(std::string base, std::ostream& out);
Result<std::string> HttpGetBytes(const std::string& url);

// Appends the automatic-update settings the file lacks; the keys it added.
std::vector<std::string> EnsureAutoUpdateEnv(const std::string& path, const std::string& release_base);

// An Ed25519 public key from base64 text, or from a file holding that text or a PEM key.
Result<std::string> LoadVerifyPubKey(const std::string& value);
Result<std::string> DecodeRawPubKey(const std::string& text);
// A detached signature file: 64 raw bytes or their base64 text.
Result<std::string> LoadVerifySig(const std::string& path);
Result<std::string> DecodeDetachedSig(const std::string& content);

// GET /healthz on the API until it answers 2xx or the bound passes.
Status Healthcheck(const std::string& addr, std::chrono::milliseconds bound);

}  // namespace vostrel::cli
