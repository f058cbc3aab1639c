#pragma once
// What an installation is made of, as text: its generated secrets, the
// environment file every service loads, the service units, the database
// role SQL and the sudoers rule of the update manager. Nothing here touches
// the host; the install command decides what to print or write.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::ops {

struct Secrets {
  std::string JWTSecret;         // 32 random bytes, 43 characters
  std::string PlaybackKey;       // Ed25519 private key (seed + public), 86 characters
  std::string AppDBPassword;     // 24 random bytes, 32 characters
  std::string PostgresPassword;  // 24 random bytes, 32 characters
};
// All four in the URL-safe base64 alphabet without padding.
Result<Secrets> GenerateSecrets();
// 24 random bytes as unpadded base64url (32 characters).
Result<std::string> GeneratePassword();

struct EnvSettings {
  std::string DatabaseURL, AdminDatabaseURL, RedisURL, JWTSecret, PlaybackKey, StorageBackend, StorageLocalRoot,
      UploadTmpDir, EdgeBaseURL, EdgeCORSOrigin, AppBaseURL, HTTPAddr;
  bool CookieSecure = false;
  std::string ReleaseBase;
  bool AutoUpdateCheck = false, AutoUpdate = false;
};

// Sorted KEY=VALUE lines. The superuser URL is never part of it: it goes to
// the admin environment file (RenderAdminEnvFile) that only migrating
// commands read.
std::string RenderEnvFile(const EnvSettings& s);
std::string RenderAdminEnvFile(std::string_view admin_database_url);

std::string RenderUnit(std::string_view name, std::string_view exec, std::string_view env_file, std::string_view user);

std::string QuoteIdentifier(std::string_view name);  // "name", inner " doubled
std::string QuoteLiteral(std::string_view text);     // 'text', inner ' doubled
std::string RoleSQL(std::string_view role, std::string_view password);
std::string CreateDatabaseSQL(std::string_view name);

// The update manager's sudoers rule: the service user may run the CLI's
// update with exactly the API's arguments and the installed release base,
// nothing else. Fails for a base that cannot stand in a sudoers line.
Result<std::string> SudoersRule(std::string_view release_base);

}  // namespace vostrel::ops
