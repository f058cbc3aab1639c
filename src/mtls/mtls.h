#pragma once
// The installation's private storage certificate authority: ECDSA P-256 keys,
// an authority certificate, and server and client leaves for mutual TLS.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::mtls {

struct PemPair {
  std::string cert;  // "CERTIFICATE" block
  std::string key;   // "EC PRIVATE KEY" block (SEC 1)
};

Result<PemPair> GenerateCA();
// One subject alternative name per host: an IP entry for an address, else a DNS entry.
Result<PemPair> IssueServerCert(std::string_view ca_cert, std::string_view ca_key,
                                const std::vector<std::string>& hosts);
Result<PemPair> IssueClientCert(std::string_view ca_cert, std::string_view ca_key, std::string_view common_name);

enum class Usage { kServer, kClient };
Result<PemPair> IssueLeaf(std::string_view ca_cert, std::string_view ca_key, std::string_view common_name,
                          const std::vector<std::string>& hosts, Usage usage);

// Checks that both texts parse ("mtls: bad CA cert PEM" / "mtls: bad CA key PEM" without a block).
Status ParseCa(std::string_view ca_cert, std::string_view ca_key);

// Checks that a PEM certificate and key form a pair (for client TLS settings).
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

// Counts the certificates in a PEM text (0 for text without any).
int CountCertificates(std::string_view pem);

}  // namespace vostrel::mtls
