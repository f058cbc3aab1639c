#pragma once
// Text messages through the outside WhatsApp gateway.
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::whatsapp {

struct Config {
  std::string api_key;  // never logged
  std::string device_id;
  std::string base_url;  // the gateway's HTTPS base; empty: the default gateway
};

inline constexpr const char* kDefaultBaseURL = "https://api.wagateway.example";

class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool Configured() const = 0;
  virtual Status Send(const Context& ctx, std::string_view to, std::string_view message) = 0;
};

std::unique_ptr<Sender> New(const Config& c);
// The same sender over a client that may reach the given blocked-address rule
// (tests run the gateway on loopback).
std::unique_ptr<Sender> NewForTest(const Config& c, bool allow_loopback);

}  // namespace vostrel::whatsapp
