#include "mtls/mtls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace vostrel::mtls {
namespace {

X509* Parse(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

std::string CN(X509* x) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

// Seconds from now to a certificate time.
long long Offset(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, t);
  return static_cast<long long>(days) * 86400 + secs;
}

std::vector<std::string> Sans(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + "bytes");
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Verifies leaf against ca for a purpose (X509_PURPOSE_SSL_SERVER / _CLIENT).
bool Verifies(X509* ca, X509* leaf, int purpose, time_t at = 0) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  if (at) X509_STORE_CTX_set_time(ctx, 0, at);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(StorageCA, AuthorityCertificate) {
  auto ca = GenerateCA();
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_EQ(ca->cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(ca->key.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  X509* x = Parse(ca->cert);
  ASSERT_TRUE(x);
  EXPECT_EQ(CN(x), "Vostrel Storage CA");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_NEAR(Offset(X509_get0_notBefore(x)), -3600, 5);
  long long after = Offset(X509_get0_notAfter(x));
  EXPECT_GE(after, 3652LL * 86400 - 5);  // ten calendar years hold 2 or 3 leap days
  EXPECT_LE(after, 3653LL * 86400 + 5);
  EXPECT_TRUE(X509_check_ca(x));
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_TRUE(bc);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_ext_key_usage, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* pk = X509_get0_pubkey(x);
  char group[64] = {0};
  size_t glen = 0;
  EVP_PKEY_get_group_name(pk, group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");
  // A peer whose clock runs up to an hour behind still accepts it.
  EXPECT_TRUE(Verifies(x, x, X509_PURPOSE_ANY, std::time(nullptr) - 3500));
  X509_free(x);
}

TEST(StorageCA, ServerAndClientLeaves) {
  auto ca = *GenerateCA();
  X509* cax = Parse(ca.cert);
  auto srv = IssueServerCert(ca.cert, ca.key, {"192.0.2.7", "node.example", "::1"});
  ASSERT_TRUE(srv) << srv.error().message();
  X509* s = Parse(srv->cert);
  EXPECT_EQ(CN(s), "vostrel-store");
  EXPECT_EQ(Sans(s), (std::vector<std::string>{"IP:4bytes", "DNS:node.example", "IP:16bytes"}));
  EXPECT_EQ(X509_get_key_usage(s), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(s), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_FALSE(X509_check_ca(s));
  EXPECT_EQ(X509_get_ext_by_NID(s, NID_basic_constraints, -1), -1);
  long long after = Offset(X509_get0_notAfter(s));
  EXPECT_GE(after, 1826LL * 86400 - 5);
  EXPECT_LE(after, 1827LL * 86400 + 5);
  EXPECT_TRUE(Verifies(cax, s, X509_PURPOSE_SSL_SERVER));
  EXPECT_FALSE(Verifies(cax, s, X509_PURPOSE_SSL_CLIENT));

  auto cli = IssueClientCert(ca.cert, ca.key, "platform-client-node-1");
  ASSERT_TRUE(cli);
  X509* c = Parse(cli->cert);
  EXPECT_EQ(CN(c), "platform-client-node-1");
  EXPECT_TRUE(Sans(c).empty());
  EXPECT_EQ(X509_get_extended_key_usage(c), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_TRUE(Verifies(cax, c, X509_PURPOSE_SSL_CLIENT));
  EXPECT_FALSE(Verifies(cax, c, X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(CheckKeyPair(cli->cert, cli->key));
  EXPECT_FALSE(CheckKeyPair(cli->cert, srv->key));

  // A fresh serial and key for every certificate.
  auto srv2 = *IssueServerCert(ca.cert, ca.key, {});
  X509* s2 = Parse(srv2.cert);
  EXPECT_TRUE(Sans(s2).empty());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(s), X509_get0_serialNumber(s2)), 0);
  EXPECT_NE(srv->key, srv2.key);
  // A host text cannot smuggle extra names in.
  auto odd = *IssueServerCert(ca.cert, ca.key, {"a.example,DNS:evil.example"});
  X509* o = Parse(odd.cert);
  EXPECT_EQ(Sans(o), (std::vector<std::string>{"DNS:a.example,DNS:evil.example"}));
  // Certificates from another authority do not verify.
  auto other = *GenerateCA();
  X509* ox = Parse(other.cert);
  EXPECT_FALSE(Verifies(ox, s, X509_PURPOSE_SSL_SERVER));
  for (X509* p : {cax, s, c, s2, o, ox}) X509_free(p);
}

TEST(StorageCA, BadAuthorityTexts) {
  auto ca = *GenerateCA();
  auto e1 = IssueClientCert("no pem here", ca.key, "x");
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().message(), "mtls: bad CA cert PEM");
  auto e2 = IssueClientCert(ca.cert, "no pem here", "x");
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "mtls: bad CA key PEM");
  EXPECT_EQ(CountCertificates(ca.cert + ca.cert), 2);
  EXPECT_EQ(CountCertificates("nothing"), 0);
}

}  // namespace
}  // namespace vostrel::mtls
