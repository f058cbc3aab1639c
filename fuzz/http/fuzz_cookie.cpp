// Cookie header and Set-Cookie parsing; a parsed Set-Cookie survives being
// written out and read again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/cookie.h"

using namespace vostrel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  for (const auto& c : ParseCookieHeader(in)) (void)c.String();
  if (auto c = ParseSetCookie(in)) {
    std::string s = c->String();
    if (s.empty()) abort();  // a parsed name is always valid
    auto again = ParseSetCookie(s);
    if (!again || again->name != c->name || again->value != c->value) abort();
  }
  return 0;
}
