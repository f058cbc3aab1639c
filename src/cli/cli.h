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

int Run(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
// The usage text, printed unchanged.
const std::string& UsageText();
// The usage entry of one command ("" for an unknown one).
std::string CommandUsage(const std::string& cmd);

int CmdStatus(SystemManager& sys, std::ostream& out);
int CmdServiceControl(const std::string& action, const Args& args, SystemManager& sys, std::ostream& out,
                      std::ostream& err);
int CmdLogs(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);

int CmdDoctor(SystemManager& sys, std::ostream& out);
int CmdInstall(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int CmdUninstall(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int CmdBackup(const Args& args, std::ostream& out, std::ostream& err);
int CmdRestore(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int CmdUpdate(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int CmdRollback(const Args& args, SystemManager& sys, std::ostream& out, std::ostream& err);
int CmdVerifySelf(const Args& args, std::ostream& out, std::ostream& err);
int CmdPlatformAdmin(const Args& args, std::ostream& out, std::ostream& err);
int CmdTenant(const Args& args, std::ostream& out, std::ostream& err);
int CmdTotpReset(const Args& args, std::ostream& out, std::ostream& err);
int CmdAdminPasswordReset(const Args& args, std::ostream& out, std::ostream& err);
int CmdStorageCa(const Args& args, std::ostream& out, std::ostream& err);
int CmdStorageNode(const Args& args, std::ostream& out, std::ostream& err);
int CmdMigrateBrain(const Args& args, std::ostream& out, std::ostream& err);
int CmdMigrateDb(const Args& args, std::ostream& out, std::ostream& err);

// Restarts every managed service, vostrel-api last; stops at the first failure.
vostrel::Status RestartAll(SystemManager& sys);

}  // namespace vostrel::cli
