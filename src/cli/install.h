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

struct installPlan {
  ops::Secrets Secrets;
  ops::EnvSettings Env;
  std::string EnvFile;
  std::string AdminEnvFile;  // the administrative role's URL, apart from EnvFile
  std::map<std::string, std::string> Units;
  std::string Domain;
  std::string Distro;
  std::string EdgeDomain;
  std::string TLSEmail;
  bool NoTLS = false, SkipProxy = false, SkipFirewall = false, NoFirewallEnable = false, SkipHarden = false,
       NetTune = false;
  bool Managed = false;
  std::string AdminDBURL;
  std::string MigrateURL;
  bool SkipPackages = false;
  std::string OwnerEmail, OwnerPassword, OwnerName;
  bool OwnerPasswordGenerated = false;
  std::string BundleURL;
  std::string PubKey;  // raw Ed25519 key the bundle is checked against; empty: the built-in one
  bool SkipBundle = false;
};

struct planOptions {
  std::string EdgeDomain, ReleaseBase;
  bool AutoUpdateCheck = true, AutoUpdate = false;
};

Result<installPlan> buildPlan(const std::string& db_url, const std::string& admin_db_url, const std::string& redis_url,
                              const std::string& domain, bool no_tls, const planOptions& o);
Result<std::string> deriveAppURL(const std::string& admin, const std::string& user, const std::string& password,
                                 const std::string& database);
Result<std::string> deriveAdminMigrateURL(const std::string& admin, const std::string& database);
std::string aptAppURL(const std::string& password);
std::string aptMigrateURL(const std::string& password, const std::string& database);
// (secrets, complete): from the installed env files, so a second install keeps them.
std::pair<ops::Secrets, bool> loadExistingSecrets(const std::string& env_file, const std::string& admin_env_file);
std::string passwordFromURL(const std::string& url);
int labelCount(const std::string& host);
std::string apexDomain(const std::string& host);

std::vector<std::string> planStepNames(const installPlan& p);
std::vector<std::string> certbotArgs(const installPlan& p);
// Why the TLS step does not run ("" when it does).
std::string certbotSkipReason(const installPlan& p);
std::string nginxSite(const std::string& server_name, const std::string& upstream);
int printPlan(std::ostream& out, std::ostream& err, const installPlan& p);

inline const std::vector<std::string> kBundlelessPrograms = {"vostrel", "vostrel-api", "vostrel-worker", "vostrel-edge",
                                                             "vostrel-live"};

}  // namespace vostrel::cli
