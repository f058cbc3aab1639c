// storage-ca init, storage-node cert and verify-self on scratch folders.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include "clitest.h"
#include "wire/base64.h"

namespace vostrel {
namespace {

using clitest::FakeSystem;
using clitest::Mode;
using clitest::ReadFile;
using clitest::RunCli;
using clitest::Scratch;
using clitest::WriteFile;

TEST(StorageCA, InitRefusesToOverwriteAndNodeCertsCarryTheHosts) {
  Scratch dir;
  FakeSystem sys;
  auto r = RunCli({"storage-ca", "--out-dir", dir.path(), "init"}, sys);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: vostrel-cli storage-ca init [--out-dir D] [--force]\n");
  r = RunCli({"storage-ca", "init", "--out-dir", dir.path()}, sys);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Mode(dir / "storage-ca.key"), 0600);
  EXPECT_EQ(Mode(dir / "storage-ca.crt"), 0644);
  std::string key = ReadFile(dir / "storage-ca.key");
  r = RunCli({"storage-ca", "init", "--out-dir", dir.path()}, sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "refusing to overwrite existing " + (dir / "storage-ca.key") + " (use --force)\n");
  EXPECT_EQ(ReadFile(dir / "storage-ca.key"), key);
  ASSERT_EQ(RunCli({"storage-ca", "init", "--out-dir", dir.path(), "--force"}, sys).code, 0);
  EXPECT_NE(ReadFile(dir / "storage-ca.key"), key);

  r = RunCli({"storage-node", "cert", "--ca-cert", dir / "storage-ca.crt", "--ca-key", dir / "storage-ca.key",
              "--host", "10.1.2.3, node1.example.com", "--out-dir", dir.path()},
             sys);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Mode(dir / "node.key"), 0600);
  EXPECT_EQ(Mode(dir / "client.key"), 0600);
  std::string pem = ReadFile(dir / "node.crt");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(cert);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  int ips = 0, dns = 0;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    auto* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_IPADD) ++ips;
    if (n->type == GEN_DNS) ++dns;
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  EXPECT_EQ(ips, 1);
  EXPECT_EQ(dns, 1);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"storage-node"}, 2, "usage: vostrel-cli storage-node cert --host H[,H2] [--ca-cert C] [--ca-key K] [--out-dir D]\n"},
      {{"storage-node", "cert"}, 2, "--host is required\n"},
      {{"storage-node", "cert", "--host", "h", "--ca-cert", dir / "none.crt"}, 1, "read ca cert: open "},
      {{"storage-node", "cert", "--host", "h", "--ca-cert", dir / "storage-ca.crt", "--ca-key", dir / "storage-ca.key",
        "--out-dir", dir / "missing"},
       1, "write " + (dir / "missing/node.crt") + ": "},
  };
  for (const auto& c : cases) {
    r = RunCli(c.args, sys);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

TEST(VerifySelf, KeysAndSignaturesInTheirForms) {
  ASSERT_GE(sodium_init(), 0);
  Scratch dir;
  FakeSystem sys;
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  std::string data = "program bytes";
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
  std::string rawsig(reinterpret_cast<char*>(sig), 64), pub = wire::EncodeStd(std::string(reinterpret_cast<char*>(pk), 32));
  WriteFile(dir / "file", data);
  WriteFile(dir / "sig.raw", rawsig);
  WriteFile(dir / "sig.b64", wire::EncodeStd(rawsig) + "\n");
  // A PEM public key file, Ed25519 and RSA.
  EVP_PKEY* ed = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, ed);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  WriteFile(dir / "ed.pem", std::string(p, static_cast<size_t>(n)));
  BIO_free(b);
  EVP_PKEY_free(ed);
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, rsa);
  n = BIO_get_mem_data(b, &p);
  WriteFile(dir / "rsa.pem", std::string(p, static_cast<size_t>(n)));
  BIO_free(b);
  EVP_PKEY_free(rsa);

  struct Case {
    std::string sig, pub;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {dir / "sig.raw", pub, 0, "OK\n", ""},
      {dir / "sig.b64", pub, 0, "OK\n", ""},
      {dir / "sig.raw", dir / "ed.pem", 0, "OK\n", ""},
      {dir / "sig.raw", wire::EncodeStd(std::string(32, 'x')), 1, "FAILED\n", ""},
      {dir / "sig.raw", dir / "rsa.pem", 1, "", "verify-self: load public key: PEM public key is not Ed25519\n"},
      {dir / "sig.raw", wire::EncodeStd(std::string(31, 'x')), 1, "",
       "verify-self: load public key: public key is 31 bytes, want 32\n"},
      {dir / "file", pub, 1, "",
       "verify-self: load signature: signature is neither 64 raw bytes nor valid base64: illegal base64 data at input "
       "byte 7\n"},
  };
  for (const auto& c : cases) {
    auto r = RunCli({"verify-self", "--file", dir / "file", "--sig", c.sig, "--pub", c.pub}, sys);
    EXPECT_EQ(r.code, c.code) << c.sig << " " << c.pub;
    EXPECT_EQ(r.out, c.out) << c.sig << " " << c.pub;
    EXPECT_EQ(r.err, c.err) << c.sig << " " << c.pub;
  }
  auto r = RunCli({"verify-self", "--file", dir / "file"}, sys);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "verify-self: --file, --sig, and --pub are all required\n");
}

TEST(Rollback, NewestSnapshotAndItsErrors) {
  Scratch dir;
  FakeSystem sys;
  std::string inst = dir / "inst";
  auto r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.err, "rollback: no backups found at " + inst + "/var/backups\n");
  std::system(("mkdir -p '" + inst + "/var/backups'").c_str());
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.err, "rollback: no snapshots found at " + inst + "/var/backups\n");
  std::system(("mkdir -p '" + inst + "/var/backups/20260101-000000/bin'").c_str());
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.err, "rollback: snapshot 20260101-000000 is empty\n");
  WriteFile(inst + "/var/backups/20251231-235959/bin/vostrel-api", "older", 0755);
  WriteFile(inst + "/var/backups/20260102-000000/bin/vostrel-api", "newest", 0755);
  WriteFile(inst + "/bin/vostrel-api", "current", 0755);
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rolled back from snapshot 20260102-000000\n  restored bin/vostrel-api\nservices restarted.\n");
  EXPECT_EQ(ReadFile(inst + "/bin/vostrel-api"), "newest");
  sys.fail["restart:vostrel-worker"] = "down";
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "rollback: restart services: restart vostrel-worker: down\n");
}

}  // namespace
}  // namespace vostrel
