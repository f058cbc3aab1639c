/*
 * Builds every text by string concatenation and returns it, so a caller can print, compare or
 * write the result. Secrets come from libsodium's generator and are encoded as unpadded base64url,
 * whose alphabet needs no quoting in an environment file or a SQL literal. The SQL builders share
 * the two quoting helpers, and those that emit DO blocks test the server's state when the block
 * runs, not when the text is made. Order matters on the server: the role must exist before
 * membership, ownership or a database with an owner can refer to it.
 */
#include "ops/artefacts.h"

#include <sodium.h>

#include <map>

#include "base/strings.h"
#include "ops/host.h"
#include "readtoken/readtoken.h"
#include "wire/base64.h"

namespace vostrel::ops {
namespace {

// n counts random bytes, not characters: base64 without padding turns 24 bytes into 32 characters
// and 32 bytes into 43. sodium_init returns 1 when the library is already initialised, so only a
// negative result is a failure and repeated calls are fine.
Result<std::string> RandomText(size_t n) {
  if (sodium_init() < 0) return Fail("sodium init failed");
  std::string b(n, '\0');
  randombytes_buf(b.data(), n);
  return wire::EncodeURLRaw(b);
}

// Doubles the quote character inside the text, which is how SQL keeps it from ending the token:
// a"b with q = " becomes "a""b". Other characters pass unchanged, and empty text gives just the
// two quotes.
std::string Quoted(std::string_view s, char q) {
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += q;
  }
  out += q;
  return out;
}

}  // namespace

Result<std::string> GeneratePassword() { return RandomText(24); }

Result<Secrets> GenerateSecrets() {
  Secrets s;
  VOSTREL_ASSIGN(s.jwt_secret, RandomText(32));
  // Only the private half is kept, since it carries the public key as well.
  VOSTREL_ASSIGN(auto kp, readtoken::GenerateKeypair());
  s.playback_key = kp.priv;
  VOSTREL_ASSIGN(s.app_db_password, RandomText(24));
  VOSTREL_ASSIGN(s.admin_db_password, RandomText(24));
  VOSTREL_ASSIGN(s.secret_key, RandomText(32));
  return s;
}

// The map gives the output its sorted, repeatable order. Values are written without quoting or
// escaping, and admin_database_url is left out although the settings carry it.
std::string RenderEnvFile(const EnvSettings& s) {
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::map<std::string, std::string> kv = {
      {"VOSTREL_DATABASE_URL", s.database_url},
      {"VOSTREL_REDIS_URL", s.redis_url},
      {"VOSTREL_JWT_SECRET", s.jwt_secret},
      {"VOSTREL_PLAYBACK_KEY", s.playback_key},
      {"VOSTREL_SECRET_KEY", s.secret_key},
      {"VOSTREL_STORAGE_BACKEND", s.storage_backend},
      {"VOSTREL_STORAGE_LOCAL_ROOT", s.storage_local_root},
      {"VOSTREL_UPLOAD_TMP_DIR", s.upload_tmp_dir},
      {"VOSTREL_EDGE_BASE_URL", s.edge_base_url},
      {"VOSTREL_EDGE_CORS_ORIGIN", s.edge_cors_origin},
      {"VOSTREL_HTTP_ADDR", s.http_addr},
      {"VOSTREL_COOKIE_SECURE", flag(s.cookie_secure)},
      {"VOSTREL_AUTO_UPDATE_CHECK", flag(s.auto_update_check)},
      {"VOSTREL_AUTO_UPDATE", flag(s.auto_update)},
  };
  // These two keys are left out when empty, while those in the table above are written even then,
  // as "KEY=".
  if (!s.release_base.empty()) kv["VOSTREL_RELEASE_BASE"] = s.release_base;
  if (!s.app_base_url.empty()) kv["VOSTREL_APP_BASE_URL"] = s.app_base_url;
  std::string out;
  for (const auto& [k, v] : kv) out += k + "=" + v + "\n";
  return out;
}

std::string RenderAdminEnvFile(std::string_view admin_database_url) {
  return "VOSTREL_ADMIN_DATABASE_URL=" + std::string(admin_database_url) + "\n";
}

// Composes one systemd unit. The name selects the description, the privilege setting and the extra
// environment file; an unknown name serves as its own description and gets the stricter privilege
// setting.
std::string RenderUnit(std::string_view name, std::string_view exec, std::string_view env_file, std::string_view user) {
  static const std::map<std::string, std::string, std::less<>> kDescriptions = {
      {"vostrel-api", "Vostrel API server"},
      {"vostrel-worker", "Vostrel transcode worker"},
      {"vostrel-edge", "Vostrel edge delivery"},
      {"vostrel-live", "Vostrel live RTMP ingest"},
  };
  auto d = kDescriptions.find(name);
  std::string desc = d == kDescriptions.end() ? std::string(name) : d->second;
  // The API starts its updates through sudo, a set-user-id program that cannot gain root under
  // NoNewPrivileges=true. The other services have no such need.
  std::string priv = name == "vostrel-api" ? "NoNewPrivileges=false" : "NoNewPrivileges=true";
  std::string out;
  out += "[Unit]\n";
  out += "Description=" + desc + "\n";
  out += "After=network.target postgresql.service redis.service\n\n";
  out += "[Service]\nType=simple\n";
  out += "User=" + std::string(user) + "\n";
  out += "EnvironmentFile=" + std::string(env_file) + "\n";
  // systemd reads environment files in order and a later one wins for a repeated key. Without a
  // leading "-" on the path, a missing file keeps the unit from starting.
  if (name == "vostrel-live") out += "EnvironmentFile=" + std::string(kAdminEnvFile) + "\n";
  out += "ExecStart=" + std::string(exec) + "\n";
  out += "Restart=always\nRestartSec=5\n";
  out += priv + "\n";
  out += "# File-system isolation: the system is read-only, /tmp is private and other\n";
  out += "# users' homes are out of reach. The service writes only below its own state\n";
  out += "# and storage folders, given back here: /var/lib/vostrel for storage and\n";
  out += "# /opt/vostrel, where update swaps programs (a missing path is harmless).\n";
  out +=
      "ProtectSystem=strict\nProtectHome=true\nPrivateTmp=true\nReadWritePaths=/var/lib/vostrel /opt/vostrel "
      "/etc/vostrel\n";
  out += "# Kernel and privilege isolation: no raw kernel access, no new privileges (but\n";
  out += "# the API's scoped sudo for updates) and no set-user-id programs.\n";
  out += "ProtectKernelTunables=true\nProtectKernelModules=true\nProtectControlGroups=true\nRestrictSUIDSGID=true\n";
  out += "RestrictNamespaces=true\nLockPersonality=true\n";
  out += "# IP and Unix sockets only (no packet or raw sockets).\n";
  out += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\nLimitNOFILE=65536\n\n";
  out += "[Install]\nWantedBy=multi-user.target\n";
  return out;
}

std::string QuoteIdentifier(std::string_view name) { return Quoted(name, '"'); }
std::string QuoteLiteral(std::string_view text) { return Quoted(text, '\''); }

// The role name appears in two forms: as a literal to compare with pg_roles.rolname, and as an
// identifier in CREATE and ALTER. Attributes go in as raw SQL, so they must be keywords such as
// kAppRoleAttributes, never outside input. Running the block again resets the password to the one
// given.
std::string RoleSQL(std::string_view role, std::string_view password, std::string_view attributes) {
  std::string lit = QuoteLiteral(role), id = QuoteIdentifier(role), pw = QuoteLiteral(password);
  std::string attrs = attributes.empty() ? "" : " " + std::string(attributes);
  return "DO $$\nBEGIN\n    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = " + lit + ") THEN\n" +
         "        CREATE ROLE " + id + " LOGIN" + attrs + " PASSWORD " + pw + ";\n    ELSE\n        ALTER ROLE " + id +
         " WITH LOGIN" + attrs + " PASSWORD " + pw + ";\n    END IF;\nEND\n$$;";
}

// A plain statement, because PostgreSQL refuses CREATE DATABASE inside a transaction block or a DO
// block. The caller must therefore find out first whether the database exists.
std::string CreateDatabaseSQL(std::string_view name, std::string_view owner) {
  return "CREATE DATABASE " + QuoteIdentifier(name) + (owner.empty() ? "" : " OWNER " + QuoteIdentifier(owner)) + ";";
}

std::string OwnershipSQL(std::string_view role) {
  std::string lit = QuoteLiteral(role);
  // Sequences of serial and identity columns, and extension members, move
  // with their owner or not at all.
  return "DO $$\nDECLARE\n    r record;\nBEGIN\n"
         "    EXECUTE format('ALTER DATABASE %I OWNER TO %I', current_database(), " +
         lit +
         ");\n"
         "    FOR r IN SELECT c.oid::regclass AS obj, c.relkind FROM pg_class c\n"
         "        WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f')\n"
         "          AND c.relowner <> " +
         lit +
         "::regrole\n"
         "          AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass\n"
         "                          AND d.objid = c.oid AND d.deptype IN ('e', 'a', 'i'))\n"
         "    LOOP\n"
         "        EXECUTE format('ALTER %s %s OWNER TO %I', CASE r.relkind WHEN 'S' THEN 'SEQUENCE' WHEN 'v' THEN "
         "'VIEW'\n"
         "            WHEN 'm' THEN 'MATERIALIZED VIEW' WHEN 'f' THEN 'FOREIGN TABLE' ELSE 'TABLE' END, r.obj, " +
         lit +
         ");\n"
         "    END LOOP;\n"
         "    FOR r IN SELECT p.oid::regprocedure AS obj FROM pg_proc p\n"
         "        WHERE p.pronamespace = 'public'::regnamespace AND p.proowner <> " +
         lit +
         "::regrole\n"
         "          AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass\n"
         "                          AND d.objid = p.oid AND d.deptype = 'e')\n"
         "    LOOP\n"
         "        EXECUTE format('ALTER ROUTINE %s OWNER TO %I', r.obj, " +
         lit +
         ");\n"
         "    END LOOP;\nEND\n$$;";
}

// current_user is resolved by the server, so the grant goes to whichever role runs the block. A
// superuser can already act for any role and is skipped.
std::string MembershipSQL(std::string_view role) {
  return "DO $$\nBEGIN\n    IF NOT (SELECT rolsuper FROM pg_roles WHERE rolname = current_user) THEN\n"
         "        EXECUTE format('GRANT %I TO %I', " +
         QuoteLiteral(role) + ", current_user);\n    END IF;\nEND\n$$;";
}

// Refuses what cannot be matched literally, escapes what sudoers treats as syntax, then writes the
// complete command line.
Result<std::string> SudoersRule(std::string_view release_base) {
  std::string base(release_base);
  // Shortens the copy to the trimmed length, so characters are dropped from its end. The caller of
  // sudo must pass the base in this same form, as the rule compares the argument's text.
  base.resize(TrimSlashes(base).size());
  if (base.empty()) return Fail("sudoers: empty release base");
  std::string esc;
  // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and fail the
  // "<= ' '" test below.
  for (unsigned char c : base) {
    if (c <= ' ' || c == 0x7f || c == '*' || c == '?' || c == '[' || c == ']' || c == '"' || c == '\'')
      return Fail("sudoers: release base " + base + " holds a character a sudoers rule cannot take literally");
    // Separators and the comment sign get a backslash, so "host:8080" is written as "host\:8080".
    if (c == ',' || c == ':' || c == '=' || c == '\\' || c == '#') esc += '\\';
    esc += static_cast<char>(c);
  }
  // The fixed unit name keeps two updates from running at once, --collect frees that name even
  // after a failed run, and --wait makes the call last until the update ends.
  std::string cli = std::string(kBinDir) + "/vostrel-cli";
  // The update runs in a transient unit of its own: it restarts the API's
  // service, which must not take its updater down with it.
  std::string cmd = std::string(kSystemdRun) + " --unit vostrel-update --collect --quiet --wait -- " + cli;
  return "# The API's update manager runs `sudo -n " + cmd + " update --release-base <base> --install-dir " +
         std::string(kInstallDir) + "`.\n# Exactly those arguments are allowed, with the installed release base.\n" +
         "Defaults!" + std::string(kSystemdRun) + " env_reset\n" + "vostrel ALL=(root) NOPASSWD: " + cmd +
         " update --release-base " + esc + " --install-dir " + std::string(kInstallDir) + "\n";
}

}  // namespace vostrel::ops
