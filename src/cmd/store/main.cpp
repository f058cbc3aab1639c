#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/logging.h"
#include "version/version.h"

using namespace vostrel;

namespace {
std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("vostrel-store %s\n", version::Version().c_str());
    return 0;
  }
  // The storage node reads its own settings; of the shared ones only the log level and format.
  auto log = logging::New(envOr("VOSTREL_LOG_LEVEL", "info"), envOr("VOSTREL_LOG_FORMAT", "json"));
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().what());
    return 2;
  }
  logging::SetDefault(*log);
  log->Info("starting vostrel-store", {{"version", version::Version()}});
  return 0;
}
