#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http/fixture.h"

using namespace vostrel;
using namespace vostrel::http;
using namespace vostrel::http::testing;
using namespace std::chrono_literals;

namespace {

// A throwaway PKI: a CA, a server certificate for localhost, a client
// certificate with clientAuth, one with serverAuth only, and a client
// certificate from a CA the server does not trust.
class Pki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vostrel-http-pki-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string script = R"(set -e
cd ")" + dir + R"("
gen() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr -subj "/CN=$2" 2>/dev/null; }
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.crt -days 2 -subj "/CN=$2" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; }
sign() { printf "$3" > $1.ext; openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -days 2 -out $1.crt -extfile $1.ext 2>/dev/null; }
ca ca "Test CA"
ca other "Other CA"
gen server localhost
sign server ca "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n"
gen client node-1
sign client ca "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\nsubjectAltName=DNS:node-1.internal\n"
gen srvonly node-2
sign srvonly ca "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n"
gen stranger node-3
sign stranger other "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n"
)";
    std::ofstream(dir + "/gen.sh") << script;
    ok = std::system(("bash " + dir + "/gen.sh").c_str()) == 0;
  }
  static void TearDownTestSuite() { (void)std::system(("rm -rf " + dir).c_str()); }
  static std::string F(const std::string& name) { return dir + "/" + name; }
  static std::string Read(const std::string& name) {
    std::ifstream f(F(name));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static inline std::string dir;
  static inline bool ok = false;
};

// Default options without the server's own error lines.
ServerOptions Quiet() {
  ServerOptions o;
  o.log = [](std::string_view) {};
  return o;
}

Handler Describe() {
  return [](ResponseWriter& w, Request& r) {
    const TlsState* t = r.Tls();
    std::string s = t ? t->version : "plain";
    if (t && !t->peer_certificates.empty()) {
      const auto& leaf = t->peer_certificates.front();
      s += " cn=" + leaf.common_name + " chain=" + std::to_string(t->peer_certificates.size());
      if (!leaf.dns_names.empty()) s += " dns=" + leaf.dns_names.front();
      if (leaf.sha256_hex.size() != 64 || leaf.der.empty()) s += " bad-cert-info";
    }
    (void)w.Write(s);
  };
}

TEST_F(Pki, ServesOverTls13) {
  ASSERT_TRUE(ok);
  Server srv(Describe(), Quiet());
  TlsConfig tls;
  tls.cert_file = F("server.crt");
  tls.key_file = F("server.key");
  auto port = srv.ListenTLS("127.0.0.1:0", tls);
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE(srv.Start());
  Client c = Client::ConnectTls(*port, F("ca.crt"));
  ASSERT_TRUE(c.ok()) << c.tls_error();
  auto r = c.Do("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "TLSv1.3");
  auto again = c.Do("GET", "/");  // keep-alive over TLS
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "TLSv1.3");
  EXPECT_TRUE(srv.Shutdown(2s));
}

TEST_F(Pki, MutualTlsRequiresAClientAuthCertificateFromTheCa) {
  ASSERT_TRUE(ok);
  Server srv(Describe(), Quiet());
  TlsConfig tls;
  tls.cert_pem = Read("server.crt");
  tls.key_pem = Read("server.key");
  tls.require_client_cert = true;
  tls.client_ca_pem = Read("ca.crt");
  auto port = srv.ListenTLS("127.0.0.1:0", tls);
  ASSERT_TRUE(port) << port.error().message();
  ASSERT_TRUE(srv.Start());
  {
    Client c = Client::ConnectTls(*port, F("ca.crt"), F("client.crt"), F("client.key"));
    ASSERT_TRUE(c.ok()) << c.tls_error();
    auto r = c.Do("GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "TLSv1.3 cn=node-1 chain=2 dns=node-1.internal");
  }
  struct Refused {
    const char* name;
    std::string cert, key;
  };
  for (const auto& k :
       {Refused{"no certificate", "", ""}, Refused{"serverAuth only", F("srvonly.crt"), F("srvonly.key")},
        Refused{"other CA", F("stranger.crt"), F("stranger.key")}}) {
    SCOPED_TRACE(k.name);
    Client c = Client::ConnectTls(*port, F("ca.crt"), k.cert, k.key);
    // With TLS 1.3 the server judges the client certificate after the
    // client's handshake completed: the refusal shows on the first read.
    if (c.ok()) {
      (void)c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_FALSE(c.Read(false, 3000));
    }
  }
  EXPECT_TRUE(srv.Shutdown(2s));
}

TEST_F(Pki, BadTlsConfigurationIsAnError) {
  ASSERT_TRUE(ok);
  Server srv(Describe());
  TlsConfig none;
  EXPECT_FALSE(srv.ListenTLS("127.0.0.1:0", none));
  TlsConfig mismatch;
  mismatch.cert_pem = Read("server.crt");
  mismatch.key_pem = Read("client.key");
  EXPECT_FALSE(srv.ListenTLS("127.0.0.1:0", mismatch));
  TlsConfig no_ca;
  no_ca.cert_pem = Read("server.crt");
  no_ca.key_pem = Read("server.key");
  no_ca.require_client_cert = true;
  EXPECT_FALSE(srv.ListenTLS("127.0.0.1:0", no_ca));
  TlsConfig missing;
  missing.cert_file = F("nope.crt");
  missing.key_file = F("nope.key");
  EXPECT_FALSE(srv.ListenTLS("127.0.0.1:0", missing));
}

}  // namespace
