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

std::string deriveBundleURL(std::string base, const std::string& version, const std::string& arch);
std::string resolveBundleURL(const std::string& explicit_url, const std::string& release_base);

struct Download {
  std::string bundle;
  std::string signature;
  release::Manifest manifest;
};
Result<Download> downloadLatestBundle(std::string base, std::ostream& out);
Result<std::string> httpGetBytes(const std::string& url);

// Appends the automatic-update settings the file lacks; the keys it added.
std::vector<std::string> ensureAutoUpdateEnv(const std::string& path, const std::string& release_base);

// GET /healthz on the API until it answers 2xx or the bound passes.
Status healthcheck(const std::string& addr, std::chrono::milliseconds bound);

}  // namespace vostrel::cli
