/*
 * Decides from the first argument alone whether the program goes on or ends, and with which
 * status.
 */
#include "version/cmdline.h"

#include <cstdio>
#include <string>

#include "version/version.h"

namespace vostrel::version {

std::optional<int> HandleCommandLine(int argc, char** argv, std::string_view program, std::string_view usage,
                                     const std::vector<std::string_view>& commands) {
  if (argc < 2) return std::nullopt;
  std::string_view first = argv[1];
  if (first == "version" || first == "--version") {
    // A string_view need not end in a null byte, so its length is passed along with it.
    std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(), Version().c_str());
    return 0;
  }
  if (first == "--help" || first == "-h" || first == "help") {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  // Looked at after the shared words, so a program cannot take over "help" or "version" by listing
  // it.
  for (auto c : commands)
    if (first == c) return std::nullopt;
  std::fprintf(stderr, "%.*s: unknown argument %s\n", static_cast<int>(program.size()), program.data(),
               std::string(first).c_str());
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return 2;
}

}  // namespace vostrel::version
