/*
 * Creates a self-signed P-256 certificate authority, issues server and client certificates from
 * it, and checks PEM input, all through OpenSSL. Issuing parses the authority, makes a fresh key,
 * then fills in serial, names, validity, public key and extensions; the signature comes last
 * because it covers all of these. Failures are reported from OpenSSL's per-thread error queue,
 * which is cleared after expected failures so that stale entries do not colour a later message.
 */
#include "mtls/mtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace vostrel::mtls {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Reports the oldest queued error and discards the rest. With an empty queue the message is just
// the given text.
Error SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string m(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    m += ": ";
    m += buf;
  }
  ERR_clear_error();
  return Error(m);
}

// The DER bytes of the first PEM block, or nothing.
bool FirstBlock(std::string_view pem, std::string& der) {
  // The BIO reads the caller's bytes in place, without copying them.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text before the first BEGIN line is skipped. The block's label is not compared, so it is the
  // DER parsing in ParseAuthority that decides whether the content fits.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

Result<KeyPtr> NewKey() {
  KeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) return Fail(SslError("ecdsa: generate key"));
  return k;
}

Result<std::string> EncodeCert(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), x) != 1) return Fail(SslError("x509: encode certificate"));
  char* p = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

// The SEC 1 form in an "EC PRIVATE KEY" block.
Result<std::string> EncodeKey(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  if (!ctx) return Fail(SslError("x509: encode key"));
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) return Fail(SslError("x509: encode key"));
  std::string out(reinterpret_cast<char*>(data), len);
  // The buffer holds the private key, so it is wiped as it is freed; the returned string is the
  // caller's to protect.
  OPENSSL_clear_free(data, len);
  return out;
}

namespace {

Status SetSerial(X509* x) {
  BIGNUM* bn = BN_new();
  // 128 random bits with neither end forced, so the serial may come out shorter. BN_free accepts
  // null, which lets one branch handle both failures.
  if (!bn || BN_rand(bn, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    BN_free(bn);
    return Fail(SslError("x509: serial"));
  }
  ASN1_INTEGER* s = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (!s) return Fail(SslError("x509: serial"));
  X509_set_serialNumber(x, s);
  ASN1_INTEGER_free(s);
  return Ok();
}

// not before = now - 1 h; not after = now + years calendar years.
Status SetValidity(X509* x, int years) {
  time_t now = std::time(nullptr);
  // Starting an hour back lets a peer whose clock runs slightly slow accept a new certificate.
  time_t nb = now - 3600;
  struct tm t;
  gmtime_r(&now, &t);
  t.tm_year += years;
  // timegm normalises a date that does not exist: 29 February 2028 plus 5 years becomes 1 March
  // 2033.
  time_t na = timegm(&t);
  if (!ASN1_TIME_set(X509_getm_notBefore(x), nb) || !ASN1_TIME_set(X509_getm_notAfter(x), na)) {
    return Fail(SslError("x509: validity"));
  }
  return Ok();
}

// A null issuer makes the certificate name itself as issuer, as a self-signed one must. The
// setters copy the name, so it is freed here.
Status SetName(X509* x, std::string_view cn, X509_NAME* issuer) {
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_subject_name(x, n);
  X509_set_issuer_name(x, issuer ? issuer : n);
  X509_NAME_free(n);
  return Ok();
}

// The value uses OpenSSL's configuration syntax. "hash" is computed from the public key of x and
// "keyid" is taken from the issuer, so X509_set_pubkey must run before the key identifier is
// added. X509_add_ext stores a copy, hence the free.
Status AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!e) return Fail(SslError("x509: extension"));
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  return Ok();
}

// Built entry by entry so that a host text can never add names of its own.
Status AddSAN(X509* x, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return Ok();
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& h : hosts) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_OCTET_STRING* ip = h.find('\0') == std::string::npos ? a2i_IPADDRESS(h.c_str()) : nullptr;
    ERR_clear_error();
    if (ip) {
      // Ownership moves along: the value to g, and g to the list, so GENERAL_NAMES_free below
      // releases them together.
      GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, h.data(), static_cast<int>(h.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
    }
    sk_GENERAL_NAME_push(names, g);
  }
  int ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (ok != 1) return Fail(SslError("x509: subject alternative names"));
  return Ok();
}

struct Authority {
  X509Ptr cert;
  KeyPtr key;
};

Result<Authority> ParseAuthority(std::string_view ca_cert, std::string_view ca_key) {
  std::string der;
  if (!FirstBlock(ca_cert, der)) return Fail("mtls: bad CA cert PEM");
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(SslError("x509: malformed certificate"));
  std::string kder;
  if (!FirstBlock(ca_key, kder)) return Fail("mtls: bad CA key PEM");
  const unsigned char* q = reinterpret_cast<const unsigned char*>(kder.data());
  KeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &q, static_cast<long>(kder.size())));
  // Wiped before the result is checked, so the key bytes are cleared whether or not parsing
  // succeeded.
  OPENSSL_cleanse(kder.data(), kder.size());
  if (!key) return Fail(SslError("x509: failed to parse EC private key"));
  return Authority{std::move(cert), std::move(key)};
}

}  // namespace

Status ParseCa(std::string_view ca_cert, std::string_view ca_key) {
  VOSTREL_TRY(ParseAuthority(ca_cert, ca_key));
  return Ok();
}

Result<PemPair> GenerateCA() {
  VOSTREL_ASSIGN(KeyPtr key, NewKey());
  X509Ptr x(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  VOSTREL_TRY(SetSerial(x.get()));
  VOSTREL_TRY(SetName(x.get(), "Vostrel Storage CA", nullptr));
  VOSTREL_TRY(SetValidity(x.get(), 10));
  X509_set_pubkey(x.get(), key.get());
  // Without CA:TRUE and keyCertSign, verifiers would reject the certificates this one signs.
  VOSTREL_TRY(AddExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE"));
  VOSTREL_TRY(AddExt(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  VOSTREL_TRY(AddExt(x.get(), x.get(), NID_subject_key_identifier, "hash"));
  // X509_sign returns the signature's size, and zero on failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return Fail(SslError("x509: sign"));
  PemPair out;
  VOSTREL_ASSIGN(out.cert, EncodeCert(x.get()));
  VOSTREL_ASSIGN(out.key, EncodeKey(key.get()));
  return out;
}

Result<PemPair> IssueLeaf(std::string_view ca_cert, std::string_view ca_key, std::string_view common_name,
                          const std::vector<std::string>& hosts, Usage usage) {
  VOSTREL_ASSIGN(Authority ca, ParseAuthority(ca_cert, ca_key));
  VOSTREL_ASSIGN(KeyPtr key, NewKey());
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  VOSTREL_TRY(SetSerial(x.get()));
  // The issuer must equal the authority's subject, since verifiers use that name to find the
  // signing certificate.
  VOSTREL_TRY(SetName(x.get(), common_name, X509_get_subject_name(ca.cert.get())));
  VOSTREL_TRY(SetValidity(x.get(), 5));
  X509_set_pubkey(x.get(), key.get());
  VOSTREL_TRY(AddExt(x.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature"));
  // The extended usage ties a leaf to one side of the connection: a server certificate does not
  // pass as a client's.
  VOSTREL_TRY(AddExt(x.get(), ca.cert.get(), NID_ext_key_usage, usage == Usage::kServer ? "serverAuth" : "clientAuth"));
  VOSTREL_TRY(AddExt(x.get(), ca.cert.get(), NID_authority_key_identifier, "keyid"));
  VOSTREL_TRY(AddSAN(x.get(), hosts));
  if (X509_sign(x.get(), ca.key.get(), EVP_sha256()) == 0) return Fail(SslError("x509: sign"));
  PemPair out;
  VOSTREL_ASSIGN(out.cert, EncodeCert(x.get()));
  VOSTREL_ASSIGN(out.key, EncodeKey(key.get()));
  return out;
}

Result<PemPair> IssueServerCert(std::string_view ca_cert, std::string_view ca_key,
                                const std::vector<std::string>& hosts) {
  // The common name is fixed; the hosts go into the subject alternative names, which TLS clients
  // match.
  return IssueLeaf(ca_cert, ca_key, "vostrel-store", hosts, Usage::kServer);
}

Result<PemPair> IssueClientCert(std::string_view ca_cert, std::string_view ca_key, std::string_view common_name) {
  // With no hosts, AddSAN adds no extension and the common name alone identifies the client.
  return IssueLeaf(ca_cert, ca_key, common_name, {}, Usage::kClient);
}

Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  // Reads the first certificate, so in a chain the key's own certificate must come first.
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in certificate input");
  }
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return Ok();
}

// Counts up to the first failed read, be it the end of the input or a malformed certificate: good,
// broken, good gives 1. The end itself queues an error, which is then cleared.
int CountCertificates(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  ERR_clear_error();
  return n;
}

}  // namespace vostrel::mtls
