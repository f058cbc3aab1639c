/*
 * Puts $VOSTREL_ROOT before absolute paths: "/tmp/r/" and "/etc" give "/tmp/r/etc"; unset changes
 * nothing.
 */
#include "ops/host.h"

#include <cstdlib>

#include "base/strings.h"

namespace vostrel::ops {

std::string HostPath(std::string_view abs) {
  const char* root = std::getenv("VOSTREL_ROOT");
  std::string r = root ? root : "";
  r.resize(TrimSlashes(r).size());
  return r + std::string(abs);
}

}  // namespace vostrel::ops
