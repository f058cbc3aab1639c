// Request-target parsing, query parsing and path cleaning.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/parse.h"

using namespace vostrel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  Target t;
  std::string err;
  bool connect = size > 0 && data[0] == 'C';
  if (ParseTargetInto(in, connect, t, &err)) {
    (void)ParseQuery(t.raw_query, &err);
  }
  // Cleaning is idempotent and yields a rooted path without empty, "." or
  // ".." segments.
  std::string c = CleanPath(in);
  if (c.empty() || c[0] != '/') abort();
  if (CleanPath(c) != c) abort();
  if (c.find("//") != std::string::npos || c.find("/./") != std::string::npos || c.find("/../") != std::string::npos)
    abort();
  if (c.size() >= 3 && c.compare(c.size() - 3, 3, "/..") == 0) abort();
  std::string out;
  (void)UnescapeInto(in, true, out, &err);
  return 0;
}
