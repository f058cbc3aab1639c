// rollback and verify-self on scratch folders.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>

#include "clitest.h"
#include "support/timing.h"
#include "wire/base64.h"

namespace vostrel {
namespace {

using clitest::FakeSystem;
using clitest::ReadFile;
using clitest::RunCli;
using clitest::Scratch;
using clitest::WriteFile;

TEST(VerifySelf, KeysAndSignaturesInTheirForms) {
  // sodium_init returns 0 the first time and 1 if the library was already set up, so only a
  // negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  Scratch dir;
  FakeSystem sys;
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  std::string data = "program bytes";
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
  // Built with an explicit length, since the raw signature and key may contain zero bytes that
  // would cut a C string short.
  std::string rawsig(reinterpret_cast<char*>(sig), 64),
      pub = wire::EncodeStd(std::string(reinterpret_cast<char*>(pk), 32));
  WriteFile(dir / "file", data);
  WriteFile(dir / "sig.raw", rawsig);
  // The newline at the end matches what tools usually write, and the command must accept it.
  WriteFile(dir / "sig.b64", wire::EncodeStd(rawsig) + "\n");
  // A PEM public key file, Ed25519 and RSA.
  EVP_PKEY* ed = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, ed);
  char* p = nullptr;
  // The pointer leads into the BIO's own memory, so the text must be copied out before BIO_free.
  long n = BIO_get_mem_data(b, &p);
  WriteFile(dir / "ed.pem", std::string(p, static_cast<size_t>(n)));
  BIO_free(b);
  EVP_PKEY_free(ed);
  // A well-formed PEM key of the wrong kind, so the refusal is about the key type and not about
  // parsing.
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
  // A signature that does not match prints FAILED on standard output with nothing on the error
  // stream, while a key or signature that cannot be loaded does the reverse; both exit with 1. In
  // the last case the data file serves as signature: "program bytes" is not 64 bytes long, and as
  // base64 it breaks at the space after the seven letters of "program", hence byte 7.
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

// Builds the backup folder up step by step, so each stage meets the next error: no folder, no
// snapshot in it, a snapshot without files, and then a rollback that works.
TEST(Rollback, NewestSnapshotAndItsErrors) {
  Scratch dir;
  FakeSystem sys;
  std::string inst = dir / "inst";
  auto r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.err, "rollback: no backups found at " + inst + "/var/backups\n");
  std::system(("mkdir -p '" + inst + "/var/backups'").c_str());
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.err, "rollback: no snapshots found at " + inst + "/var/backups\n");
  // Only an empty bin folder is made, which shows that folders alone do not count as content.
  std::system(("mkdir -p '" + inst + "/var/backups/20260101-000000/bin'").c_str());
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.err, "rollback: snapshot 20260101-000000 is empty\n");
  // Snapshot names are date and time with fixed width, so text order is also time order:
  // 20251231-235959 comes before 20260101-000000, and 20260102-000000 is last and must be picked.
  WriteFile(inst + "/var/backups/20251231-235959/bin/vostrel-api", "older", 0755);
  WriteFile(inst + "/var/backups/20260102-000000/bin/vostrel-api", "newest", 0755);
  WriteFile(inst + "/bin/vostrel-api", "current", 0755);
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rolled back from snapshot 20260102-000000\n  restored bin/vostrel-api\nservices restarted.\n");
  EXPECT_EQ(ReadFile(inst + "/bin/vostrel-api"), "newest");
  // A program that is running is replaced, not rewritten: writing into it in
  // place would fail with "text file busy".
  std::system(("cp /bin/sleep '" + inst + "/bin/vostrel-api' && cp /bin/sleep '" + inst +
               "/var/backups/20260102-000000/bin/vostrel-api'")
                  .c_str());
  // The child becomes a copy of sleep run from the installation, which keeps the program file in
  // use for 30 seconds while the rollback replaces it.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl((inst + "/bin/vostrel-api").c_str(), "vostrel-api", "30", nullptr);
    ::_exit(127);
  }
  // Until exec has happened the child still shows the test's own command line, and the program
  // file is not yet in use. The loop looks for the argument "30" every 10 ms and gives up after a
  // scaled five seconds.
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(5));
       ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("30") == std::string::npos &&
       std::chrono::steady_clock::now() < until;)
    ::usleep(10000);
  // Must run before the kill below, while the child still executes the old file.
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.code, 0) << r.err;
  // Makes the fake system fail this one restart; the error must name both the step and the
  // service.
  sys.fail["restart:vostrel-worker"] = "down";
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "rollback: restart services: restart vostrel-worker: down\n");
}

// The release record follows the files, and nothing lands outside the installation.
TEST(Rollback, RecordFollowsTheFilesAndLinksOutsideAreRefused) {
  Scratch dir;
  FakeSystem sys;
  std::string inst = dir / "inst";
  // The installed state is release 2.0.0, with manifest, signature and program all different from
  // those in the snapshot, so each restored file can be told apart.
  WriteFile(inst + "/var/release/manifest.json", R"({"version":"2.0.0"})");
  WriteFile(inst + "/var/release/manifest.sig", "sig2");
  WriteFile(inst + "/bin/vostrel-api", "api 2", 0755);
  // A snapshot taken when a record existed puts that record back.
  WriteFile(inst + "/var/backups/20260101-000000/bin/vostrel-api", "api 1", 0755);
  WriteFile(inst + "/var/backups/20260101-000000/var/release/manifest.json", R"({"version":"1.0.0"})");
  WriteFile(inst + "/var/backups/20260101-000000/var/release/manifest.sig", "sig1");
  auto r = RunCli({"rollback", "--install-dir", inst}, sys);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(inst + "/var/release/manifest.json"), R"({"version":"1.0.0"})");
  EXPECT_EQ(ReadFile(inst + "/var/release/manifest.sig"), "sig1");
  // One taken before any release was recorded removes the record, so the
  // rolled-back release counts as not installed.
  WriteFile(inst + "/var/backups/20260102-000000/bin/vostrel-api", "api 0", 0755);
  // The snapshot 20260102-000000 is now the newest and has no var/release folder, so the record
  // restored by the previous rollback has to disappear.
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(inst + "/bin/vostrel-api"), "api 0");
  EXPECT_FALSE(clitest::Exists(inst + "/var/release/manifest.json"));
  EXPECT_FALSE(clitest::Exists(inst + "/var/release/manifest.sig"));
  // The snapshots stay for another rollback.
  EXPECT_TRUE(clitest::Exists(inst + "/var/backups/20260101-000000/bin/vostrel-api"));

  // bin turned into a link to a folder elsewhere (or a device in its place): refused, nothing written there.
  std::system(("rm -rf '" + inst + "/bin' && mkdir -p '" + (dir / "elsewhere") + "'").c_str());
  // The program's path now leads through a link out of the installation, although its last part is
  // not a link itself.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (inst + "/bin").c_str()), 0);
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.code, 1);
  // Only the start is compared, because the resolved path after it depends on the scratch folder.
  EXPECT_EQ(r.err.rfind("rollback: restore failed: refusing to write " + inst + "/bin/vostrel-api: it resolves to ", 0),
            0u)
      << r.err;
  EXPECT_FALSE(clitest::Exists(dir / "elsewhere/vostrel-api"));
  // unlink removes the link and not the folder it points to. A real bin folder then takes its
  // place, so the next case has a link only at the file itself.
  ASSERT_EQ(::unlink((inst + "/bin").c_str()), 0);
  ASSERT_EQ(::mkdir((inst + "/bin").c_str(), 0755), 0);
  // A write through this link would succeed and leave nothing behind, so the command has to look
  // at the link itself and refuse.
  ASSERT_EQ(::symlink("/dev/null", (inst + "/bin/vostrel-api").c_str()), 0);
  r = RunCli({"rollback", "--install-dir", inst}, sys);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "rollback: restore failed: refusing to write " + inst +
                       "/bin/vostrel-api: it is a symbolic link, not a regular file\n");
}

}  // namespace
}  // namespace vostrel
