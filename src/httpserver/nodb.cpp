#include "httpserver/server.h"

// Built only while the query layer lacks the account families: settings
// read as their defaults, no operator audit rows, and API keys are refused.
namespace vostrel::httpserver {
bool Server::requireEmailVerification(const Context&) const { return true; }
bool Server::boolSettingDefaultOn(const Context&, const std::string&) const { return true; }
int64_t Server::intSettingDefault(const Context&, const std::string&, int64_t def) const { return def; }
void Server::auditPlatform(Request&, const std::string&, const std::string&) const {}
std::optional<auth::Claims> Server::apiKeyClaims(Request&, const std::string&) { return std::nullopt; }
}  // namespace vostrel::httpserver
