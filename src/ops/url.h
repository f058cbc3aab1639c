#pragma once
// Connection URLs as the CLI reads and writes them: scheme, user and
// password (decoded), host with port, path, query. Serialising escapes the
// user information the way the reference URL library does.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::ops {

struct URL {
  std::string scheme;
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
  std::string host;  // host[:port]
  std::string path;  // as written (escaped form)
  std::string raw_query;
  std::string fragment;

  std::string String() const;
  // The same URL with the password written as "***".
  std::string Redacted() const;
};

// Fails on a bad percent escape in the user information or a missing scheme separator.
Result<URL> ParseURL(std::string_view text);

}  // namespace vostrel::ops
