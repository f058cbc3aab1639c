// storage-ca init and storage-node cert on scratch folders.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>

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

// Covers the whole life of the scratch CA in one folder: the node certificate part signs with the
// pair left by the forced init, so the steps depend on their order.
TEST(StorageCA, InitRefusesToOverwriteAndNodeCertsCarryTheHosts) {
  Scratch dir;
  FakeSystem sys;
  // The option stands where the subcommand is expected, so the call ends in the usage text and
  // code 2, and the next init still finds the folder without a key.
  auto r = RunCli({"storage-ca", "--out-dir", dir.path(), "init"}, sys);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: vostrel-cli storage-ca init [--out-dir D] [--force]\n");
  r = RunCli({"storage-ca", "init", "--out-dir", dir.path()}, sys);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Mode(dir / "storage-ca.key"), 0600);
  EXPECT_EQ(Mode(dir / "storage-ca.crt"), 0644);
  // The key's bytes are kept for two checks: a refused init must leave them as they are, and
  // --force must put different ones in their place.
  std::string key = ReadFile(dir / "storage-ca.key");
  r = RunCli({"storage-ca", "init", "--out-dir", dir.path()}, sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "refusing to overwrite existing " + (dir / "storage-ca.key") + " (use --force)\n");
  EXPECT_EQ(ReadFile(dir / "storage-ca.key"), key);
  ASSERT_EQ(RunCli({"storage-ca", "init", "--out-dir", dir.path(), "--force"}, sys).code, 0);
  EXPECT_NE(ReadFile(dir / "storage-ca.key"), key);

  // The host list mixes an address and a name, with a space after the comma; it must come out as
  // one IP entry and one DNS entry.
  r = RunCli({"storage-node", "cert", "--ca-cert", dir / "storage-ca.crt", "--ca-key", dir / "storage-ca.key", "--host",
              "10.1.2.3, node1.example.com", "--out-dir", dir.path()},
             sys);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Mode(dir / "node.key"), 0600);
  EXPECT_EQ(Mode(dir / "client.key"), 0600);
  std::string pem = ReadFile(dir / "node.crt");
  // The BIO reads straight from pem's memory without a copy, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(cert);
  // Gives a newly allocated list that is freed apart from the certificate. Without the extension
  // it is null, the loop does not run and both counts stay 0.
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

  // Code 2 stands for a wrong command line, 1 for a run that failed; err holds just the start of
  // the message.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"storage-node"},
       2,
       "usage: vostrel-cli storage-node cert --host H[,H2] [--ca-cert C] [--ca-key K] [--out-dir D]\n"},
      {{"storage-node", "cert"}, 2, "--host is required\n"},
      {{"storage-node", "cert", "--host", "h", "--ca-cert", dir / "none.crt"}, 1, "read ca cert: open "},
      {{"storage-node", "cert", "--host", "h", "--ca-cert", dir / "storage-ca.crt", "--ca-key", dir / "storage-ca.key",
        "--out-dir", dir / "missing"},
       1,
       "write " + (dir / "missing/node.crt") + ": "},
  };
  for (const auto& c : cases) {
    r = RunCli(c.args, sys);
    EXPECT_EQ(r.code, c.code) << c.err;
    // rfind from position 0 can match at the start alone, which makes this a prefix test; what
    // follows, such as the reason after "open ", is left free.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace vostrel
