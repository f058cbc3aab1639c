#pragma once
// The command line every program shares before it reads its settings:
// "version" and "--version" print the version, "--help", "-h" and "help"
// print the usage, and any other argument a program does not take prints the
// usage on standard error and ends it with status 2, so a mistyped flag never
// starts a server.
#include <optional>
#include <string_view>
#include <vector>

namespace vostrel::version {

// `commands` are the first arguments the program handles itself (they and
// their own arguments are left alone). Returns the exit status when the
// program must end now, nothing when it goes on.
std::optional<int> HandleCommandLine(int argc, char** argv, std::string_view program, std::string_view usage,
                                     const std::vector<std::string_view>& commands = {});

}  // namespace vostrel::version
