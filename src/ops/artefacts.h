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
  std::string jwt_secret;         // 32 random bytes, 43 characters
  std::string playback_key;       // Ed25519 private key (seed + public), 86 characters
  std::string app_db_password;    // 24 random bytes, 32 characters
  std::string admin_db_password;  // of vostrel_admin; 24 random bytes, 32 characters
  std::string secret_key;         // seals the secret columns; 32 random bytes, 43 characters
};
// All five in the URL-safe base64 alphabet without padding.
Result<Secrets> GenerateSecrets();
// 24 random bytes as unpadded base64url (32 characters).
Result<std::string> GeneratePassword();

struct EnvSettings {
  std::string database_url, admin_database_url, redis_url, jwt_secret, playback_key, secret_key, storage_backend,
      storage_local_root, upload_tmp_dir, edge_base_url, edge_cors_origin, app_base_url, http_addr;
  bool cookie_secure = false;
  std::string release_base;
  bool auto_update_check = false, auto_update = false;
};

// Sorted KEY=VALUE lines. The administrative URL is never part of it: it goes
// to the admin environment file (RenderAdminEnvFile) that migrating commands
// and vostrel-live read.
std::string RenderEnvFile(const EnvSettings& s);
std::string RenderAdminEnvFile(std::string_view admin_database_url);

// vostrel-live's unit loads the admin environment file too: its stream-key
// look-up and session recovery read across tenants.
std::string RenderUnit(std::string_view name, std::string_view exec, std::string_view env_file, std::string_view user);

std::string QuoteIdentifier(std::string_view name);  // "name", inner " doubled
std::string QuoteLiteral(std::string_view text);     // 'text', inner ' doubled
// Creates the login role, or sets the password and attributes of an existing
// one; attributes such as "NOSUPERUSER NOBYPASSRLS" follow LOGIN.
std::string RoleSQL(std::string_view role, std::string_view password, std::string_view attributes = "");
std::string CreateDatabaseSQL(std::string_view name, std::string_view owner = "");

// The administrative role: it owns and migrates the database, and the
// programs' cross-tenant reads (stream keys, session recovery, backups) run
// on it, so row-level security must not bind it. The runtime role stays
// NOSUPERUSER NOBYPASSRLS.
inline constexpr std::string_view kAdminRole = "vostrel_admin";
inline constexpr std::string_view kAdminRoleAttributes = "NOSUPERUSER BYPASSRLS";
inline constexpr std::string_view kAppRoleAttributes = "NOSUPERUSER NOBYPASSRLS";
// Run in the database: gives it, and every table, sequence, view and routine
// of its public schema that no extension owns, to the role. An installation
// migrated by the superuser thus passes to the administrative role.
std::string OwnershipSQL(std::string_view role);
// Makes the current user a member of the role unless it is a superuser: a
// managed cluster's admin must be one to create a database owned by it.
std::string MembershipSQL(std::string_view role);

// The update manager's sudoers rule: the service user may run the CLI's
// update with exactly the API's arguments and the installed release base,
// nothing else. Fails for a base that cannot stand in a sudoers line.
Result<std::string> SudoersRule(std::string_view release_base);

}  // namespace vostrel::ops
