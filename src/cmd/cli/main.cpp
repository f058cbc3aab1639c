#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "logging/logging.h"
#include "platform_admin.h"
#include "version/version.h"

using namespace vostrel;

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("vostrel-cli %s\n", version::Version().c_str());
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "platform-admin") == 0) {
    return cli::cmdPlatformAdmin(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  }
  // A configuration or logger that cannot be built ends the program at once, unlogged.
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().what());
    return 2;
  }
  auto log = logging::New(cfg->LogLevel, cfg->LogFormat);
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().what());
    return 2;
  }
  logging::SetDefault(*log);
  log->Info("starting vostrel-cli", {{"version", version::Version()}});
  return 0;
}
