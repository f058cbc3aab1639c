// packager: cuts progressive MP4 mezzanines into cbcs-encrypted CMAF
// segments with HLS playlists. Output names are relative to the working
// directory.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmaf/options.h"
#include "cmaf/package.h"
#include "version/version.h"

extern "C" {
#include <libavutil/log.h>
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("packager %s\n", vostrel::version::Version().c_str());
    return 0;
  }
  // Our own messages carry the reason; the library would repeat it.
  av_log_set_level(AV_LOG_QUIET);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = vostrel::cmaf::ParseArgs(args);
  if (!opts) {
    std::fprintf(stderr, "packager: %s\n", opts.error().message().c_str());
    return 2;
  }
  auto st = vostrel::cmaf::Run(*opts);
  if (!st) {
    std::fprintf(stderr, "packager: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
