/*
 * Reads KEY=VALUE text in two ways that differ on purpose-relevant points: ParseEnvText takes the
 * last line for a key and allows spaces around "=", while ReadEnvValue takes the first and needs
 * "=" right after the key. Both strip quotes through StripQuotes.
 */
#include "ops/envfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace vostrel::ops {

// The quotes need not pair up, and those inside stay: "it's" in double quotes gives it's. A value
// of quotes alone becomes empty.
std::string StripQuotes(std::string_view v) {
  auto b = v.find_first_not_of("'\"");
  if (b == std::string_view::npos) return "";
  auto e = v.find_last_not_of("'\"");
  return std::string(v.substr(b, e - b + 1));
}

std::map<std::string, std::string> ParseEnvText(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line(TrimSpace(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    // Without a further newline, start moves past text.size(), which ends the loop; the last line
    // thus counts even when unterminated.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first "=", so a URL value with "=" in its query stays whole.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[std::string(TrimSpace(line.substr(0, eq)))] = StripQuotes(TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

// A variable that is set but empty also counts as set. Since setenv changes the whole process,
// call this before other threads read the environment.
void LoadInstallEnv(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  for (const auto& [k, v] : ParseEnvText(ss.str()))
    if (!k.empty() && !std::getenv(k.c_str())) ::setenv(k.c_str(), v.c_str(), 0);
}

Result<std::string> ReadEnvValue(const std::string& path, std::string_view key) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::string prefix = std::string(key) + "=";
  std::string line;
  while (std::getline(f, line)) {
    // Applies to each line read up to the match, so an overlong line ahead of the key fails the
    // look-up.
    if (line.size() > 64 * 1024) return Fail("bufio.Scanner: token too long");
    std::string t(TrimSpace(line));
    if (t.starts_with(prefix)) return StripQuotes(t.substr(prefix.size()));
  }
  if (f.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return Fail(std::string(key) + " not found in " + path);
}

// An empty value counts as missing at both steps, and a failed file read also falls through to the
// next source.
std::string LocalStorageRoot(const std::string& env_file) {
  if (auto v = ReadEnvValue(env_file, "VOSTREL_STORAGE_LOCAL_ROOT"); v && !v->empty()) return *v;
  if (const char* e = std::getenv("VOSTREL_STORAGE_LOCAL_ROOT"); e && *e) return e;
  return "/var/lib/vostrel/storage";
}

}  // namespace vostrel::ops
