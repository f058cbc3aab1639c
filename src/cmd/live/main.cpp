#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "logging/logging.h"
#include "version/cmdline.h"
#include "version/version.h"

using namespace vostrel;

constexpr const char* kUsage = R"(usage: vostrel-live [version | --help]
Takes RTMP (VOSTREL_LIVE_RTMP_ADDR) and SRT (VOSTREL_LIVE_SRT_ADDR) ingest.
)";

int main(int argc, char** argv) {
  if (auto rc = version::HandleCommandLine(argc, argv, "vostrel-live", kUsage)) return *rc;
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
  log->Info("starting vostrel-live", {{"version", version::Version()}});
  return 0;
}
