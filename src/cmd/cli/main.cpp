#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform_admin.h"
#include "version/cmdline.h"
#include "version/version.h"

using namespace vostrel;

constexpr const char* kUsage = R"(usage: vostrel-cli COMMAND [ARGS]
Operations on a Vostrel installation.
  version                  print the version
  platform-admin create    create or update a platform operator
                           (--email, --password, --name, --db-url)
  help                     print this text
)";

int main(int argc, char** argv) {
  // No command at all is a question too: the usage, not a silent start.
  if (argc < 2) {
    std::fwrite(kUsage, 1, std::strlen(kUsage), stderr);
    return 2;
  }
  if (auto rc = version::HandleCommandLine(argc, argv, "vostrel-cli", kUsage, {"platform-admin"})) return *rc;
  // Only the commands listed in the usage get here.
  return cli::cmdPlatformAdmin(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
}
