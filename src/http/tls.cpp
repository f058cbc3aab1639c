/*
 * Builds a server-side TLS context from a TlsConfig and turns a finished OpenSSL session into
 * plain data. MakeTls stops at the first setting that fails, so a context it returns has a
 * certificate, a matching key and, when client certificates are required, a CA to check them
 * against. The ALPN callback it installs runs later, inside each handshake. DescribeSession then
 * copies what was negotiated, and each certificate of the verified chain, into a TlsState that
 * does not point back into the session.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace vostrel::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// The flag picks the case, whatever the name says. Each byte gives two digits, high half first:
// 0x3c gives 3 and then 12, so "3c".
std::string HexUpper(const unsigned char* p, size_t n, bool upper) {
  static const char* const kU = "0123456789ABCDEF";
  static const char* const kL = "0123456789abcdef";
  const char* k = upper ? kU : kL;
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(k[p[i] >> 4]);
    s.push_back(k[p[i] & 15]);
  }
  return s;
}

// The printed text lives in the memory BIO's own buffer, so it must be copied out before BIO_free.
// A null name gives an empty string.
std::string NameText(X509_NAME* name) {
  if (!name) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(bio);
  return s;
}

PeerCertificate DescribeCert(X509* x) {
  PeerCertificate c;
  // The first call only measures the DER form; the second writes it. The second also advances the
  // pointer it is given, hence the separate p.
  int len = i2d_X509(x, nullptr);
  if (len > 0) {
    c.der.resize(static_cast<size_t>(len));
    auto* p = reinterpret_cast<unsigned char*>(c.der.data());
    i2d_X509(x, &p);
  }
  c.subject = NameText(X509_get_subject_name(x));
  c.issuer = NameText(X509_get_issuer_name(x));
  char cn[256];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn) > 0) c.common_name = cn;
  if (ASN1_INTEGER* serial = X509_get_serialNumber(x)) {
    // The serial still belongs to the certificate, but the BIGNUM and its hex text are new
    // allocations to be freed here.
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (bn) {
      char* hex = BN_bn2hex(bn);
      c.serial_hex = hex;
      OPENSSL_free(hex);
      BN_free(bn);
    }
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        auto* s = g->d.dNSName;
        // Copied by length, because an ASN.1 string may contain NUL bytes.
        c.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<size_t>(ASN1_STRING_length(s)));
      }
    }
    GENERAL_NAMES_free(names);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (X509_digest(x, EVP_sha256(), md, &mdlen)) c.sha256_hex = HexUpper(md, mdlen, false);
  return c;
}

// Empties this thread's OpenSSL error queue, oldest entry first, so a second call right after
// returns an empty string.
std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::string s;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The client's offer is a run of names, each after a length byte. For 2 "h2" 8 "http/1.1" (12
// bytes), i goes from 0 to 3, where the length is 8 and the name matches. A length that runs past
// the end stops the scan. Without a match, NOACK lets the handshake go on with no protocol agreed.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeTls(const TlsConfig& t) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, t.min_tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  // PEM text given directly wins; the file is read only when the text is empty.
  std::string cert = t.cert_pem, key = t.key_pem;
  if (cert.empty() && !t.cert_file.empty()) {
    auto r = ReadFile(t.cert_file);
    if (!r) return Fail(r.error().wrap("http: tls certificate"));
    cert = *r;
  }
  if (key.empty() && !t.key_file.empty()) {
    auto r = ReadFile(t.key_file);
    if (!r) return Fail(r.error().wrap("http: tls key"));
    key = *r;
  }
  if (cert.empty() || key.empty()) return Fail("http: tls: certificate and key are required");
  error_code ec;
  // The certificate goes in before the key, and the check below compares the two, so a mismatched
  // pair fails here and not in a handshake.
  ctx->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) return Fail("http: tls certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(key), ssl::context::pem, ec);
  if (ec) return Fail("http: tls key: " + ec.message());
  if (!SSL_CTX_check_private_key(c)) return Fail("http: tls: private key does not match the certificate");
  if (t.require_client_cert) {
    std::string ca = t.client_ca_pem;
    if (ca.empty() && !t.client_ca_file.empty()) {
      auto r = ReadFile(t.client_ca_file);
      if (!r) return Fail(r.error().wrap("http: tls client CA"));
      ca = *r;
    }
    if (ca.empty()) return Fail("http: tls: client certificates required but no CA given");
    // This is what client chains are verified against; the name list built below is only a hint
    // sent to clients.
    ctx->add_certificate_authority(asio::buffer(ca), ec);
    if (ec) return Fail("http: tls client CA: " + ec.message());
    // Tell clients which CA we accept.
    BIO* bio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
      X509_free(x);
    }
    // The loop above ends when PEM_read_bio_X509 finds no further certificate, which queues an
    // error. Left there, it could be taken for the failure of a later TLS call on this thread.
    ERR_clear_error();
    BIO_free(bio);
    // The context takes ownership of names, so it is not freed here.
    SSL_CTX_set_client_CA_list(c, names);
    // On a server, verify_peer alone still accepts a client that sends no certificate; the second
    // flag refuses it.
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // The chain must allow client authentication (extended key usage).
    if (!SSL_CTX_set_purpose(c, X509_PURPOSE_SSL_CLIENT)) return Fail("http: tls: set purpose: " + SslErrors());
  }
  return ctx;
}

std::shared_ptr<TlsState> DescribeSession(SSL* s) {
  auto st = std::make_shared<TlsState>();
  st->version = SSL_get_version(s);
  st->cipher = SSL_get_cipher_name(s);
  if (const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) st->server_name = sni;
  // The chain is borrowed from the session and must not be freed. It is null when no client
  // certificate was verified, which leaves peer_certificates empty.
  if (STACK_OF(X509)* chain = SSL_get0_verified_chain(s)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) st->peer_certificates.push_back(DescribeCert(sk_X509_value(chain, i)));
  }
  return st;
}

}  // namespace vostrel::http
