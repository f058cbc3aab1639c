/*
 * Builds an install plan from database and Redis URLs, a domain and options, and prints it as a
 * dry run with secrets put through masking helpers; it reads existing env files but writes none.
 * BuildPlan settles the secrets first, since the database URLs embed passwords, then fills the env
 * settings, the units and the text of both env files. PrintPlan shows the result and ends with the
 * steps from PlanStepNames. Both take their certbot text from CertbotSkipReason and CertbotArgs,
 * so the details and the step list agree.
 */
#include "cli/install.h"

#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/common.h"
#include "cli/flags.h"
#include "cli/update.h"
#include "ops/envfile.h"
#include "ops/host.h"
#include "ops/mask.h"
#include "ops/url.h"
#include "version/version.h"

namespace vostrel::cli {
namespace {

// Goes into the rendered units and the printed heading; BuildPlan reads existing secrets through
// ops::kEnvFile instead.
const char* const kEnvPath = "/etc/vostrel/vostrel.env";

std::string Join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// Splits a host name at its dots after trimming spaces and outer dots: ".live.example.com." gives
// live, example, com. An empty name gives no labels, but a double dot inside gives an empty one,
// which LabelCount counts.
std::vector<std::string> Labels(const std::string& host) {
  std::string t(TrimSpace(host));
  while (!t.empty() && t.front() == '.') t.erase(0, 1);
  while (!t.empty() && t.back() == '.') t.pop_back();
  std::vector<std::string> parts;
  if (t.empty()) return parts;
  size_t start = 0;
  while (true) {
    auto dot = t.find('.', start);
    parts.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop for ever.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

int LabelCount(const std::string& host) { return static_cast<int>(Labels(host).size()); }

// Keeps the last two labels: a.b.example.com gives example.com. With two labels or fewer the host
// comes back exactly as given, outer dots and spaces included.
std::string ApexDomain(const std::string& host) {
  auto parts = Labels(host);
  if (parts.size() <= 2) return host;
  return parts[parts.size() - 2] + "." + parts.back();
}

std::string AptAppUrl(const std::string& password) {
  ops::URL u{.scheme = "postgres",
             .has_user = true,
             .user = "vostrel_app",
             .has_password = true,
             .password = password,
             .host = "127.0.0.1:5432",
             .path = "/vostrel",
             .raw_query = "sslmode=disable",
             .fragment = ""};
  return u.String();
}

// Same local server as AptAppUrl, but logging in as the administrative role, which BuildPlan uses
// for migrations.
std::string AptMigrateUrl(const std::string& password, const std::string& database) {
  ops::URL u{.scheme = "postgres",
             .has_user = true,
             .user = std::string(ops::kAdminRole),
             .has_password = true,
             .password = password,
             .host = "127.0.0.1:5432",
             .path = "/" + database,
             .raw_query = "sslmode=disable",
             .fragment = ""};
  return u.String();
}

// Swaps the login and the database and keeps the rest of the admin URL, so the host, port and
// query settings such as sslmode carry over. BuildPlan calls it for the app role and again for the
// administrative role.
Result<std::string> DeriveAppUrl(const std::string& admin, const std::string& user, const std::string& password,
                                 const std::string& database) {
  auto u = ops::ParseURL(admin);
  if (!u) return Wrap(u.error(), "parse admin url");
  u->has_user = true;
  u->user = user;
  u->has_password = true;
  u->password = password;
  u->path = "/" + database;
  return u->String();
}

// Unlike DeriveAppUrl this keeps the admin's own login and changes only the database.
Result<std::string> DeriveAdminMigrateUrl(const std::string& admin, const std::string& database) {
  auto u = ops::ParseURL(admin);
  if (!u) return Wrap(u.error(), "parse admin url");
  u->path = "/" + database;
  return u->String();
}

// An empty URL, one that does not parse and one without a user all give "", so callers can't tell
// these from an empty password. LoadExistingSecrets relies on this to treat a bad URL as a missing
// password.
std::string PasswordFromUrl(const std::string& url) {
  if (url.empty()) return "";
  auto u = ops::ParseURL(url);
  if (!u || !u->has_user) return "";
  return u->password;
}

// The flag is true only if the JWT secret, the playback key and the app password were all found.
// Without a readable env file the result is empty and false, even if the admin file exists; a
// missing admin file is no error.
std::pair<ops::Secrets, bool> LoadExistingSecrets(const std::string& env_file, const std::string& admin_env_file) {
  auto read = [](const std::string& p) -> std::optional<std::map<std::string, std::string>> {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ops::ParseEnvText(ss.str());
  };
  auto env = read(env_file);
  if (!env) return {{}, false};
  auto admin = read(admin_env_file);
  auto get = [&](const std::string& k) {
    // The admin file wins key by key: a key present there is used even when its value is empty,
    // and only an absent one falls back to the env file.
    if (admin && admin->count(k)) return (*admin)[k];
    return env->count(k) ? (*env)[k] : std::string();
  };
  ops::Secrets s;
  s.jwt_secret = get("VOSTREL_JWT_SECRET");
  s.playback_key = get("VOSTREL_PLAYBACK_KEY");
  s.app_db_password = PasswordFromUrl(get("VOSTREL_DATABASE_URL"));
  s.admin_db_password = PasswordFromUrl(get("VOSTREL_ADMIN_DATABASE_URL"));
  s.secret_key = get("VOSTREL_SECRET_KEY");
  bool complete = !s.jwt_secret.empty() && !s.playback_key.empty() && !s.app_db_password.empty();
  return {s, complete};
}

// The no_tls argument only shapes the URLs here. Fields such as no_tls, edge_domain, tls_email,
// distro and the skip switches are not filled in, so they must be set on the returned plan before
// PlanStepNames or PrintPlan can reflect them.
Result<InstallPlan> BuildPlan(const std::string& db_url, const std::string& admin_db_url, const std::string& redis_url,
                              const std::string& domain, bool no_tls, const PlanOptions& o) {
  InstallPlan p;
  auto fresh = ops::GenerateSecrets();
  if (!fresh) return Wrap(fresh.error(), "generate secrets");
  p.secrets = *fresh;
  // Running the install again must keep the secrets already in use, or the stored passwords and
  // keys would stop matching. It is all or nothing: an incomplete set is dropped for the fresh
  // one, so old and new are not mixed. The fresh set is made first because it also supplies a
  // missing secret key.
  if (auto [existing, complete] = LoadExistingSecrets(ops::HostPath(ops::kEnvFile), ops::HostPath(ops::kAdminEnvFile));
      complete) {
    // An older host's file may lack the secret key: nothing could be sealed
    // without it, so a fresh one loses nothing.
    if (existing.secret_key.empty()) existing.secret_key = p.secrets.secret_key;
    p.secrets = existing;
  }

  std::string edge_base = "http://127.0.0.1:8081", origin;
  if (!domain.empty()) {
    std::string scheme = no_tls ? "http" : "https";
    edge_base = scheme + "://" + (o.edge_domain.empty() ? domain : o.edge_domain);
    origin = scheme + "://" + domain;
  }
  std::string app_url = db_url.empty() ? AptAppUrl(p.secrets.app_db_password) : db_url;
  std::string migrate_url = AptMigrateUrl(p.secrets.admin_db_password, "vostrel");
  // An admin URL overrides db_url: both connections are then derived from it and the plan counts
  // as managed, which later drops the local database and Redis packages. If it does not parse, no
  // plan is returned.
  if (!admin_db_url.empty()) {
    auto a = DeriveAppUrl(admin_db_url, "vostrel_app", p.secrets.app_db_password, "vostrel");
    if (!a) return Wrap(a.error(), "derive app db url");
    // The given admin only makes the roles and the database; the
    // administrative role migrates and is what the admin file names.
    auto m = DeriveAppUrl(admin_db_url, std::string(ops::kAdminRole), p.secrets.admin_db_password, "vostrel");
    if (!m) return Wrap(m.error(), "derive admin migrate url");
    app_url = *a;
    migrate_url = *m;
    p.admin_dburl = admin_db_url;
    p.managed = true;
  }
  p.migrate_url = migrate_url;
  // The app role's URL and the administrative role's URL go into separate fields: the services run
  // with the first, and the second is also what the admin env file is rendered from.
  auto& e = p.env;
  e.storage_backend = "local";
  e.storage_local_root = "/var/lib/vostrel/storage";
  e.upload_tmp_dir = "/var/lib/vostrel/uploads";
  e.http_addr = ":8080";
  e.database_url = app_url;
  e.admin_database_url = migrate_url;
  e.redis_url = redis_url;
  e.jwt_secret = p.secrets.jwt_secret;
  e.playback_key = p.secrets.playback_key;
  e.secret_key = p.secrets.secret_key;
  e.edge_base_url = edge_base;
  e.edge_cors_origin = origin;
  e.app_base_url = origin;
  e.cookie_secure = !domain.empty();
  e.release_base = o.release_base;
  e.auto_update_check = o.auto_update_check;
  e.auto_update = o.auto_update;
  // Keyed by service name, which is how PrintPlan finds each unit again.
  for (const auto& name : kManagedServices)
    p.units[name] = ops::RenderUnit(name, "/opt/vostrel/bin/" + name, kEnvPath, "vostrel");
  p.env_file = ops::RenderEnvFile(e);
  p.admin_env_file = ops::RenderAdminEnvFile(migrate_url);
  p.domain = domain;
  return p;
}

// Meant for a plan whose CertbotSkipReason is empty, since the e-mail and domain are inserted
// unchecked. One certificate request covers both names, and --non-interactive means that the terms
// and the e-mail must be given up front.
std::vector<std::string> CertbotArgs(const InstallPlan& p) {
  return {"--nginx", "--non-interactive", "--agree-tos", "-m", p.tls_email, "--redirect", "-d", p.domain,
          "-d",      p.edge_domain};
}

// An empty result means certbot runs. The first match wins, so a plan with --skip-proxy and no
// domain reports "--skip-proxy".
std::string CertbotSkipReason(const InstallPlan& p) {
  if (p.skip_proxy) return "--skip-proxy";
  if (p.domain.empty()) return "no --domain";
  if (p.no_tls) return "--no-tls; http-only";
  // Let's Encrypt registers an account by e-mail; certbot fails without one.
  if (p.tls_email.empty()) return "no --tls-email or --owner-email; run certbot by hand";
  return "";
}

// Only describes the steps; nothing is run. Each step adds exactly one line whichever branch is
// taken, so a skipped step keeps its number in PrintPlan's list. Keep that when adding a branch.
std::vector<std::string> PlanStepNames(const InstallPlan& p) {
  bool rhel = p.distro == "rhel";
  std::vector<std::string> s;
  s.push_back("detect distro family (/etc/os-release)");
  if (p.skip_packages) {
    s.push_back("ensure packages: skipped (--skip-packages)");
  } else {
    // A managed plan needs only ffmpeg, as its database and Redis are not installed here.
    // Otherwise the names follow the distro family, and anything but "rhel" gets the apt names:
    // redis on RHEL, redis-server elsewhere.
    std::vector<std::string> pk = p.managed ? std::vector<std::string>{"ffmpeg"}
                                  : rhel    ? std::vector<std::string>{"postgresql-server", "redis", "ffmpeg"}
                                            : std::vector<std::string>{"postgresql", "redis-server", "ffmpeg"};
    s.push_back("ensure packages: " + Join(pk, " ") + " (" + (rhel ? "dnf" : "apt") + ")");
  }
  if (rhel && !p.managed && !p.skip_packages)
    s.push_back("init + start postgres/redis: postgresql-setup --initdb + enable postgresql,redis (RHEL)");
  else s.push_back("init + start postgres/redis: not needed (debian/managed)");
  std::string programs =
      p.skip_bundle
          ? "copy co-located binaries [" + Join(kBundlelessPrograms, ", ") + "] into /opt/vostrel/bin (--skip-bundle)"
          : "download + verify + extract bundle from " + p.bundle_url + " into /opt/vostrel/bin";
  s.push_back(
      "create system user \"vostrel\" (useradd --system --no-create-home --shell /usr/sbin/nologin), make dirs "
      "/opt/vostrel/bin, /etc/vostrel, /var/lib/vostrel/storage, /var/lib/vostrel/uploads, /var/log/vostrel, " +
      programs);
  s.push_back(
      "write env file to /etc/vostrel/vostrel.env (mode 0600) + admin role URL to /etc/vostrel/admin.env (mode 0600, "
      "read by migrating commands and vostrel-live)");
  s.push_back("write update sudoers rule (/etc/sudoers.d/vostrel, visudo-validated)");
  s.push_back("install + enable systemd units (" + Join(kManagedServices, ", ") + ")");
  // --skip-firewall wins over the switch that leaves default-deny off. The ssh rule is named
  // before default-deny because enabling that first could cut off a remote session.
  if (p.skip_firewall) s.push_back("open firewall ports: skipped (--skip-firewall)");
  else if (p.no_firewall_enable)
    s.push_back("firewall (ufw): allow ssh + 80, 443, 1935/tcp, 9000/udp (default-deny NOT enabled)");
  else s.push_back("firewall (ufw): allow ssh + 80, 443, 1935/tcp, 9000/udp, then enable default-deny (ssh kept open)");
  s.push_back(p.skip_harden ? "harden OS: skipped (--skip-harden)"
                            : "harden OS: fail2ban sshd jail + sysctl network hardening + unattended security updates");
  s.push_back(p.net_tune ? "net-tune: apply BBR congestion control + fq qdisc (right-sized for 1-2.5 Gbps)"
                         : "net-tune: skipped (not requested; pass --net-tune to apply BBR + fq qdisc)");
  if (p.skip_proxy) s.push_back("configure web proxy (nginx): skipped (--skip-proxy)");
  else if (!p.domain.empty())
    s.push_back("configure web proxy (nginx): api " + p.domain + " -> :8080, edge " + p.edge_domain + " -> :8081");
  else s.push_back("configure web proxy (nginx): skipped (no --domain)");
  if (auto why = CertbotSkipReason(p); !why.empty()) s.push_back("provision TLS (certbot): skipped (" + why + ")");
  else s.push_back("provision TLS (certbot): certbot " + Join(CertbotArgs(p), " "));
  s.push_back(
      "create database \"vostrel\" owned by admin role \"vostrel_admin\" (BYPASSRLS) + app role "
      "\"vostrel_app\" (" +
      (p.managed ? "admin " + ops::RedactURL(p.admin_dburl) + ")" : std::string("apt/local peer)")));
  s.push_back("run database migrations as admin against \"vostrel\" (" + ops::RedactURL(p.migrate_url) + ")");
  // Says only whether the owner's password is generated or supplied; the password itself stays out
  // of the list.
  if (!p.owner_email.empty())
    s.push_back("seed platform admin " + p.owner_email + " - " +
                (p.owner_password_generated ? "password will be generated" : "password supplied (masked)"));
  else s.push_back("seed platform admin: (no owner-email given; skipped)");
  s.push_back("write install lock (/etc/vostrel/install.lock) version=" + version::Version());
  return s;
}

std::string NginxSite(const std::string& server_name, const std::string& upstream) {
  const std::string i1 = "    ", i2 = "        ";
  std::string s = "server {\n";
  s += i1 + "listen 80;\n" + i1 + "listen [::]:80;\n" + i1 + "server_name " + server_name + ";\n\n";
  // Size 0 turns off nginx's body limit, which would otherwise refuse large uploads with a 413,
  // and unbuffered requests stream to the upstream instead of being spooled to disk first.
  s +=
      i1 + "client_max_body_size 0;\n" + i1 + "client_body_buffer_size 1m;\n" + i1 + "proxy_request_buffering off;\n\n";
  s += i1 + "location / {\n";
  s += i2 + "proxy_pass http://" + upstream + ";\n";
  s += i2 + "proxy_http_version 1.1;\n";
  s += i2 + "proxy_set_header Host              $host;\n";
  s += i2 + "proxy_set_header X-Real-IP         $remote_addr;\n";
  s += i2 + "proxy_set_header X-Forwarded-For   $proxy_add_x_forwarded_for;\n";
  s += i2 + "proxy_set_header X-Forwarded-Proto $scheme;\n";
  s += i2 + "# Cloudflare's viewer-country header is passed on so analytics can break plays down\n";
  s += i2 + "# by country; without Cloudflare in front the header is simply empty.\n";
  s += i2 + "proxy_set_header CF-IPCountry      $http_cf_ipcountry;\n";
  // Responses pass through as they arrive, and a connection may sit idle for an hour between reads
  // or writes before nginx closes it; the default of 60 seconds would cut long quiet streams.
  s += i2 + "proxy_buffering off;\n" + i2 + "proxy_cache off;\n";
  s += i2 + "proxy_read_timeout 3600s;\n" + i2 + "proxy_send_timeout 3600s;\n";
  // WebSocket upgrades need these two headers set by hand, because nginx does not forward
  // hop-by-hop headers, and they need the HTTP/1.1 setting above.
  s += i2 + "proxy_set_header Upgrade    $http_upgrade;\n";
  s += i2 + "proxy_set_header Connection \"upgrade\";\n";
  s += i1 + "}\n}\n";
  return s;
}

// Returns 0 in every case; a sudoers rule that can't be made is printed as its message and the
// rest of the plan still follows.
int PrintPlan(std::ostream& out, std::ostream&, const InstallPlan& p) {
  out << "== Vostrel install plan (dry-run) ==\n\n";
  out << "-- generated secrets (masked) --\n";
  out << "JWT_SECRET      = " << ops::MaskSecret(p.secrets.jwt_secret) << "\n";
  out << "PLAYBACK_KEY    = " << ops::MaskSecret(p.secrets.playback_key) << "\n";
  out << "SECRET_KEY      = " << ops::MaskSecret(p.secrets.secret_key) << "\n";
  out << "APP_DB_PASSWORD = " << ops::MaskSecret(p.secrets.app_db_password) << "\n\n";
  out << "-- env file (" << kEnvPath << ") --\n" << ops::MaskEnvSecrets(p.env_file) << "\n";
  out << "-- admin env file (" << ops::kAdminEnvFile << ", mode 0600; read by migrating commands and vostrel-live) --\n"
      << ops::MaskEnvSecrets(p.admin_env_file) << "\n";
  for (const auto& name : kManagedServices) {
    out << "-- unit (/etc/systemd/system/" << name << ".service) --\n";
    // A service without a rendered unit shows just its heading; find is used because the plan is
    // const.
    auto u = p.units.find(name);
    if (u != p.units.end()) out << u->second;
    out << "\n";
  }
  // An empty release base stands for the default one, so the rule is shown for the address that
  // would apply.
  if (auto rule = ops::SudoersRule(p.env.release_base.empty() ? DefaultReleaseBase() : p.env.release_base); rule)
    out << "-- sudoers rule (" << ops::kSudoersFile << ") --\n" << *rule << "\n";
  else out << "-- sudoers rule (" << ops::kSudoersFile << ") --\n" << rule.error().message() << "\n\n";
  out << "-- database setup (admin connection) --\n";
  if (p.managed) out << "mode             : managed (admin: " << ops::RedactURL(p.admin_dburl) << ")\n";
  else out << "mode             : apt/local peer auth (sudo -u postgres psql)\n";
  out << "app role         : vostrel_app (non-superuser, no RLS bypass, DML at runtime)\n";
  out << "app DATABASE_URL : " << ops::RedactURL(p.env.database_url) << "\n";
  out << "admin role       : vostrel_admin (non-superuser, owner, BYPASSRLS: migrations, backups, live key look-up)\n";
  out << "migrations admin : " << ops::RedactURL(p.migrate_url) << " (TCP, password)\n";
  // The passwords are masked by replacing the whole quoted literal, so 'abc' becomes '***'. This
  // works only while RoleSQL quotes a password exactly as QuoteLiteral does; if the two drift
  // apart, the password is printed in clear.
  out << "create role SQL (passwords masked):\n"
      << ReplaceAll(ops::RoleSQL("vostrel_app", p.secrets.app_db_password, ops::kAppRoleAttributes),
                    ops::QuoteLiteral(p.secrets.app_db_password), "'***'")
      << "\n"
      << ReplaceAll(ops::RoleSQL(ops::kAdminRole, p.secrets.admin_db_password, ops::kAdminRoleAttributes),
                    ops::QuoteLiteral(p.secrets.admin_db_password), "'***'")
      << "\n";
  out << "create database SQL (if absent): " << ops::CreateDatabaseSQL("vostrel", ops::kAdminRole)
      << "\nan existing database and its objects pass to vostrel_admin\n\n";
  out << "-- web proxy + TLS --\n";
  if (p.skip_proxy) {
    out << "proxy            : skipped (--skip-proxy)\n";
  } else if (!p.domain.empty()) {
    out << "api domain       : " << p.domain << " -> 127.0.0.1:8080\n";
    out << "edge subdomain   : " << p.edge_domain << " -> 127.0.0.1:8081\n";
    out << "EdgeBaseURL      : " << p.env.edge_base_url << "\n";
    out << "EdgeCORSOrigin   : " << p.env.edge_cors_origin << "\n\n";
    // The ports must match the rest of the plan: 8080 is the http_addr set by BuildPlan, and 8081
    // is the edge's loopback address used when there is no domain.
    out << "-- nginx site (/etc/nginx/sites-available/vostrel) --\n" << NginxSite(p.domain, "127.0.0.1:8080") << "\n";
    out << "-- nginx site (/etc/nginx/sites-available/vostrel-edge) --\n"
        << NginxSite(p.edge_domain, "127.0.0.1:8081") << "\n";
    if (auto why = CertbotSkipReason(p); !why.empty()) out << "certbot          : skipped (" << why << ")\n";
    else out << "certbot          : certbot " << Join(CertbotArgs(p), " ") << "\n";
  } else {
    out << "proxy            : skipped (no --domain)\n";
  }
  out << "\n-- ordered install steps --\n";
  auto steps = PlanStepNames(p);
  // setw applies only to the number that follows it, so 1 to 9 are padded to line up with 10 and
  // above.
  for (size_t i = 0; i < steps.size(); ++i) out << std::setw(2) << (i + 1) << ". " << steps[i] << "\n";
  return 0;
}

}  // namespace vostrel::cli
