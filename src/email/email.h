#pragma once
// Outgoing mail over SMTP.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::email {

struct Config {
  std::string host;
  int port = 0;  // 0: 587
  std::string from;
  std::string user;
  std::string pass;  // never logged
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status Send(std::string_view to, std::string_view subject, std::string_view body) = 0;
};

// An SMTP sender; without Host or From a sender whose every send fails with
// kNotConfigured, so no caller mistakes an unsent mail for a sent one.
std::unique_ptr<Sender> New(const Config& c);

inline constexpr ErrorKind kNotConfigured{
    "email: not configured (VOSTREL_SMTP_HOST and VOSTREL_SMTP_FROM are required)"};

// Exposed for tests.
std::string SanitizeHeader(std::string_view v);
std::string BuildMessage(std::string_view from, std::string_view to, std::string_view subject, std::string_view body);
// Credentials may travel in clear only to the local host.
bool IsLocalHost(std::string_view host);

}  // namespace vostrel::email
