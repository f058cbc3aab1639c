#pragma once
// The install plan: computed from the flags, generated or reused secrets and
// derived connection URLs, then printed (always) and carried out (on Linux,
// without --dry-run) in the order of its steps.
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "ops/artefacts.h"

namespace vostrel::cli {

struct InstallPlan {
  ops::Secrets secrets;
  ops::EnvSettings env;
  std::string env_file;
  std::string admin_env_file;  // the administrative role's URL, apart from EnvFile
  std::map<std::string, std::string> units;
  std::string domain;
  std::string distro;
  std::string edge_domain;
  std::string tls_email;
  bool no_tls = false, skip_proxy = false, skip_firewall = false, no_firewall_enable = false, skip_harden = false,
       net_tune = false;
  bool managed = false;
  std::string admin_dburl;
  std::string migrate_url;
  bool skip_packages = false;
  std::string owner_email, owner_password, owner_name;
  bool owner_password_generated = false;
  std::string bundle_url;
  std::string pub_key;  // raw Ed25519 key the bundle is checked against; empty: the built-in one
  bool skip_bundle = false;
};

struct PlanOptions {
  std::string edge_domain, release_base;
  bool auto_update_check = true, auto_update = false;
};

Result<InstallPlan> BuildPlan(const std::string& db_url, const std::string& admin_db_url, const std::string& redis_url,
                              const std::string& domain, bool no_tls, const PlanOptions& o);
Result<std::string> DeriveAppUrl(const std::string& admin, const std::string& user, const std::string& password,
                                 const std::string& database);
Result<std::string> DeriveAdminMigrateUrl(const std::string& admin, const std::string& database);
std::string AptAppUrl(const std::string& password);
std::string AptMigrateUrl(const std::string& password, const std::string& database);
// (secrets, complete): from the installed env files, so a second install keeps them.
std::pair<ops::Secrets, bool> LoadExistingSecrets(const std::string& env_file, const std::string& admin_env_file);
std::string PasswordFromUrl(const std::string& url);
int LabelCount(const std::string& host);
std::string ApexDomain(const std::string& host);

std::vector<std::string> PlanStepNames(const InstallPlan& p);
std::vector<std::string> CertbotArgs(const InstallPlan& p);
// Why the TLS step does not run ("" when it does).
std::string CertbotSkipReason(const InstallPlan& p);
std::string NginxSite(const std::string& server_name, const std::string& upstream);
int PrintPlan(std::ostream& out, std::ostream& err, const InstallPlan& p);

inline const std::vector<std::string> kBundlelessPrograms = {"vostrel", "vostrel-api", "vostrel-worker", "vostrel-edge",
                                                             "vostrel-live"};

}  // namespace vostrel::cli
