/*
 * Keeps the one replaceable input stream of the process and loads the installed environment before
 * a configuration is read; as values already set win, the admin file, loaded first, beats the
 * shared one on a common name.
 */
#include "cli/common.h"

#include <iostream>

#include "config/config.h"
#include "ops/envfile.h"
#include "ops/host.h"

namespace vostrel::cli {
namespace {
std::istream* g_in = nullptr;
}

void LoadInstalledEnvironment() {
  ops::LoadInstallEnv(ops::HostPath(ops::kAdminEnvFile));
  ops::LoadInstallEnv(ops::HostPath(ops::kEnvFile));
}

Result<std::string> ChooseDatabaseURL(const std::string& flag_value) {
  if (!flag_value.empty()) return flag_value;
  LoadInstalledEnvironment();
  VOSTREL_ASSIGN(auto cfg, config::Load());
  return cfg.MigrateURL();
}

bool HostIsLinux() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

std::istream& StdIn() { return g_in ? *g_in : std::cin; }
void SetStdInForTest(std::istream* in) { g_in = in; }

}  // namespace vostrel::cli
