// Key validation: no key may resolve outside the local root, and the object
// URLs sent to nodes never carry dot segments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/agent.h"
#include "storage/local.h"

using namespace vostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string key(reinterpret_cast<const char*>(data), size);
  const std::string root = "/srv/vostrel/data";
  auto p = storage::LocalResolve(root, key);
  // The compare takes one character more than the root, its slash: "/srv/vostrel/data/a" passes
  // while a sibling such as "/srv/vostrel/database" traps. The root itself has no such slash, so
  // it is let through by the equality test first.
  if (p && *p != root && p->compare(0, root.size() + 1, root + "/") != 0) __builtin_trap();
  if (p && (p->find("/../") != std::string::npos || p->find("/./") != std::string::npos)) __builtin_trap();
  static const storage::BaseURL base = *storage::ParseBaseURL("https://node:9443/base");
  std::string u = storage::ObjectURL(base, "obj", key);
  if (u.rfind("https://node:9443/base/obj", 0) != 0) __builtin_trap();
  // Searches run on the part after the host and port, which starts at "/base/obj". A final "/.."
  // has no closing slash, so the find calls miss it and the last three characters are compared on
  // their own.
  std::string path = u.substr(std::string("https://node:9443").size());
  if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
    __builtin_trap();
  }
  for (auto& seg : storage::SplitKey(key)) {
    if (seg.empty() || seg.find('/') != std::string::npos) __builtin_trap();
  }
  (void)storage::ParseBaseURL(key);
  return 0;
}
