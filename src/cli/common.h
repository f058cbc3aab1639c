#pragma once
// Pieces the commands share: the installed environment, the database URL
// rule, and the host test of the plan commands.
#include <istream>
#include <string>

#include "base/error.h"

namespace vostrel::cli {

// Merges the admin environment file, then the shared one, into the process
// environment; what the caller set already wins.
void LoadInstalledEnvironment();

// --db-url when given; else, after LoadInstalledEnvironment, the
// configuration's AdminDatabaseURL or DatabaseURL. Fails only when the
// configuration does not load.
Result<std::string> ChooseDatabaseURL(const std::string& flag_value);

// Where the executors of install, uninstall, backup and migrate-brain may run.
bool HostIsLinux();

// Standard input of the process; tests replace it.
std::istream& StdIn();
void SetStdInForTest(std::istream* in);

}  // namespace vostrel::cli
