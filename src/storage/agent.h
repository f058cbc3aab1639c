#pragma once
// Clients of a storage node: the agent backend over mutual TLS (/obj/, /list)
// and the scoped backend over the public listener with a scope token (/s/, /slist).
#include <memory>
#include <string>
#include <string_view>

#include "storage/backend.h"
#include "storage/curlio.h"

namespace vostrel::storage {

struct AgentConfig {
  std::string url;
  std::string client_cert;  // PEM texts
  std::string client_key;
  std::string ca_cert;
};

Result<AgentConfig> AgentConfigFromFiles(std::string_view url, std::string_view cert_path, std::string_view key_path,
                                         std::string_view ca_path);
// The HTTP client for node connections (TLS 1.3, the node CA, the client certificate).
Result<std::shared_ptr<CurlClient>> NewMTLSClient(const AgentConfig& cfg);
Result<BackendPtr> NewAgent(const AgentConfig& cfg);
Result<BackendPtr> NewScopedClient(std::string_view base_url, std::string_view token);
// The same with a private CA to trust instead of the system store (empty: the system store).
Result<BackendPtr> NewScopedClientCA(std::string_view base_url, std::string_view token, std::string_view ca_pem);

// A parsed absolute URL (scheme://authority/path?query).
struct BaseURL {
  std::string scheme, authority, path, query;
  std::string String() const;
};
Result<BaseURL> ParseBaseURL(std::string_view s);

// The object URL: the base path, then seg and the cleaned key segments, escaped.
std::string ObjectURL(const BaseURL& base, std::string_view seg, std::string_view key);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), both ways.
std::string FormatHTTPTime(Time t);
bool ParseHTTPTime(std::string_view s, Time& out);

}  // namespace vostrel::storage
