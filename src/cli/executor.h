#pragma once
// How the plan executors run host programs: argument vectors through one
// runner, which tests replace with a recording one. Secrets go over standard
// input or the environment, never into an argument.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace vostrel::cli {

struct Command {
  std::vector<std::string> argv;
  std::string stdin_data;
  std::map<std::string, std::string> env;
};
struct CommandResult {
  int code = 0;
  std::string out, err;
};
using CommandRunner = std::function<Result<CommandResult>(const Command&)>;

CommandRunner& HostRunner();
// Runs c; a non-zero exit is an error naming the program and its first error line.
Status RunCommand(const Command& c, CommandResult* result = nullptr);

// The libpq environment (PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE,
// PGSSLMODE) of a postgres URL, so tools get it without an argument.
Result<std::map<std::string, std::string>> PGEnv(const std::string& url);

}  // namespace vostrel::cli
