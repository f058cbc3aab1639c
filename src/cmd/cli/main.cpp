/*
 * Runs the command line against the host system and exits with the code it returns.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  auto sys = vostrel::cli::NewHostSystem();
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = vostrel::cli::Run(args, *sys, std::cout, std::cerr);
  std::cout.flush();
  return rc;
}
