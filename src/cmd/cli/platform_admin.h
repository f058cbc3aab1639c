#pragma once
// platform-admin create: a platform (super-admin) account made directly on
// the database, for an operator with shell access to the server.
#include <ostream>
#include <string>
#include <vector>

namespace vostrel::cli {
int cmdPlatformAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmdPlatformAdminCreate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
}  // namespace vostrel::cli
