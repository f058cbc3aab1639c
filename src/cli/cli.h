#pragma once
// vostrel-cli, the operations command line of a server installation. run()
// picks the command by its first argument and returns the exit code: 0 on
// success, 1 when the operation failed, 2 for a usage error. Results go to
// out, diagnostics to err, one line per failure.
#include <ostream>
#include <string>
#include <vector>

#include "cli/system.h"

namespace vostrel::cli {

using Args = std::vector<std::string>;

int run(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
// The usage text, printed unchanged.
const std::string& UsageText();
// The usage entry of one command ("" for an unknown one).
std::string CommandUsage(const std::string& cmd);

int cmdStatus(SystemManager& sys, std::ostream& out);
int cmdServiceControl(const std::string& action, const Args& args, SystemManager& sys, std::ostream& out,
                      std::ostream& err);
int cmdLogs(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);

int cmdDoctor(SystemManager& sys, std::ostream& out);
int cmdInstall(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int cmdUninstall(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int cmdBackup(const Args& args, std::ostream& out, std::ostream& err);
int cmdRestore(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int cmdUpdate(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int cmdRollback(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int cmdVerifySelf(const Args& args, std::ostream& out, std::ostream& err);
int cmdPlatformAdmin(const Args& args, std::ostream& out, std::ostream& err);
int cmdTenant(const Args& args, std::ostream& out, std::ostream& err);
int cmdTOTPReset(const Args& args, std::ostream& out, std::ostream& err);
int cmdAdminPasswordReset(const Args& args, std::ostream& out, std::ostream& err);
int cmdStorageCA(const Args& args, std::ostream& out, std::ostream& err);
int cmdStorageNode(const Args& args, std::ostream& out, std::ostream& err);
int cmdMigrateBrain(const Args& args, std::ostream& out, std::ostream& err);
int cmdMigrateDB(const Args& args, std::ostream& out, std::ostream& err);

// Restarts every managed service, vostrel-api last; stops at the first failure.
vostrel::Status restartAll(SystemManager& sys);

}  // namespace vostrel::cli
