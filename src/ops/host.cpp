#include "ops/host.h"

#include <cstdlib>

namespace vostrel::ops {

std::string HostPath(std::string_view abs) {
  const char* root = std::getenv("VOSTREL_ROOT");
  std::string r = root ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(abs);
}

}  // namespace vostrel::ops
