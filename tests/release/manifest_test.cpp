// Manifest canonical form, signatures, protected paths, the plan and version order.
#include "release/manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "../cli/clitest.h"
#include "release/version_order.h"
#include "wire/base64.h"

namespace vostrel {
namespace {

using release::Manifest;

// A fresh Ed25519 key pair in raw bytes for each object, so two Keys never share a key in
// practice. sodium_init returns 1 when the library is already set up, so building several is fine
// and a negative value alone is a failure.
struct Keys {
  std::string pub, sec;
  Keys() {
    if (sodium_init() < 0) std::abort();
    // crypto_sign_keypair writes 32 and 64 bytes through bare pointers, so both strings must have
    // their full size first.
    pub.resize(32);
    sec.resize(64);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(sec.data()));
  }
};

// The files stand out of path order, worker before api, so the canonical form has something to
// sort. Tests that index files rely on this order too: files[1] is the api with size 10.
Manifest Sample() {
  Manifest m;
  m.version = "1.2.0";
  m.os = "linux";
  m.arch = "amd64";
  m.created_at = "2026-01-01T00:00:00Z";
  m.files = {{"bin/vostrel-worker", std::string(64, 'b'), 20}, {"bin/vostrel-api", std::string(64, 'a'), 10}};
  return m;
}

TEST(Manifest, CanonicalFormSortsFilesAndEscapesLikeTheStandardEncoder) {
  Manifest m = Sample();
  EXPECT_EQ(*m.Canonical(),
            "{\"version\":\"1.2.0\",\"os\":\"linux\",\"arch\":\"amd64\",\"created_at\":\"2026-01-01T00:00:00Z\","
            "\"files\":[{\"path\":\"bin/vostrel-api\",\"sha256\":\"" +
                std::string(64, 'a') + "\",\"size\":10},{\"path\":\"bin/vostrel-worker\",\"sha256\":\"" +
                std::string(64, 'b') + "\",\"size\":20}]}");
  EXPECT_EQ(m.files[0].path, "bin/vostrel-worker");  // the caller's order is kept
  Manifest empty;
  empty.version = "<&>\n\u2028";
  EXPECT_EQ(
      *empty.Canonical(),
      "{\"version\":\"\\u003c\\u0026\\u003e\\n\\u2028\",\"os\":\"\",\"arch\":\"\",\"created_at\":\"\",\"files\":null}");
}

TEST(Manifest, SignatureCoversTheDecodedManifestNotItsBytes) {
  Keys k;
  Manifest m = Sample();
  // The signature is base64 text: 64 bytes make 88 characters, so the cuts at 20 and 40 below both
  // fall inside it.
  std::string sig = *release::Sign(k.sec, m);
  // Other key order, white space and unknown keys in the file do not matter.
  auto parsed = release::ParseManifest(
      "{ \"files\": [ {\"size\": 10, \"sha256\": \"" + std::string(64, 'a') +
      "\", \"path\": \"bin/vostrel-api\"}, {\"path\": \"bin/vostrel-worker\", \"sha256\": \"" + std::string(64, 'b') +
      "\", \"size\": 20, \"mode\": 493} ], \"arch\": \"amd64\", \"os\": \"linux\", \"version\": \"1.2.0\", "
      "\"created_at\": \"2026-01-01T00:00:00Z\", \"note\": \"x\" }");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(release::Verify(k.pub, sig, *parsed));
  // Line breaks inside the base64 text are skipped.
  EXPECT_TRUE(release::Verify(k.pub, sig.substr(0, 40) + "\r\n" + sig.substr(40), m));

  // True when verification fails with both the error kind and the exact message. Whatever the
  // cause, a changed manifest, a bad key or undecodable text, the caller sees the same error.
  auto bad = [&](const Manifest& x, const std::string& s, const std::string& key) {
    auto v = release::Verify(key, s, x);
    return !v && v.error().is(release::kBadSignature) &&
           v.error().message() == "release: signature verification failed";
  };
  Manifest changed = m;
  changed.files[1].size = 11;  // the size is signed too
  EXPECT_TRUE(bad(changed, sig, k.pub));
  changed = m;
  changed.created_at = "2026-01-02T00:00:00Z";
  EXPECT_TRUE(bad(changed, sig, k.pub));
  EXPECT_TRUE(bad(m, sig, Keys().pub));                                  // another key
  EXPECT_TRUE(bad(m, sig, k.pub.substr(0, 31)));                         // a short key
  EXPECT_TRUE(bad(m, sig.substr(0, 20) + " " + sig.substr(20), k.pub));  // a blank does not decode
  // 63 bytes encode to 84 characters with no padding, so this text is valid base64 and it is the
  // decoded length that is wrong.
  EXPECT_TRUE(bad(m, wire::EncodeStd(std::string(63, 'x')), k.pub));     // wrong length
}

TEST(Manifest, ProtectedPathsAndThePlan) {
  for (const char* p : {".env", "install.lock", "config/app.yaml", "var/storage/x", ".env.production", "web/site.local",
                        ".local", "var\\backups\\x"})
    EXPECT_TRUE(release::IsProtected(p)) << p;
  // Near misses: variable/x shares letters with var but not the whole folder name, local lacks the
  // dot, and x/.env lies below the top folder.
  for (const char* p : {"bin/vostrel-api", "bin/vostrel-worker", "x/.env", "./.env", "variable/x", "local"})
    EXPECT_FALSE(release::IsProtected(p)) << p;

  // The scratch install holds bin/vostrel-api as a file and share/web as a folder; the worker is
  // absent.
  clitest::Scratch dir;
  clitest::WriteFile(dir / "bin/vostrel-api", "old");
  std::system(("mkdir -p '" + dir.path() + "/share/web'").c_str());
  Manifest m;
  m.files = {
      {"bin/vostrel-worker", "", 0}, {"config/app.yaml", "", 0}, {"bin/vostrel-api", "", 0}, {"share/web", "", 0}};
  // The apply list keeps the manifest's order and drops the protected config/app.yaml. The backup
  // list is the part of it that already exists on disk, folders included, so the new worker is
  // applied but not backed up.
  auto plan = release::BuildPlan(dir.path(), m);
  EXPECT_EQ(plan.apply, (std::vector<std::string>{"bin/vostrel-worker", "bin/vostrel-api", "share/web"}));
  EXPECT_EQ(plan.backup, (std::vector<std::string>{"bin/vostrel-api", "share/web"}));
}

TEST(VersionOrder, Table) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // Parts compare as numbers, so 1.10.0 is above 1.9.0 and 01 equals 1, while a and b compare as
  // text. A leading v and whatever follows - or + do not count, and 1.2 sorts below 1.2.0.
  const Case cases[] = {
      {"1.10.0", "1.9.0", 1},       {"v1.2.3", "1.2.3", 0},  {"1.3.0-rc1", "1.3.0", 0},
      {"1.2", "1.2.0", -1},         {"01", "1", 0},          {"", "1.0.0", -1},
      {"1.0.0+build7", "1.0.0", 0}, {"2.0.0", "10.0.0", -1}, {"1.0.a", "1.0.b", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and a tie must stay 0.
    EXPECT_EQ(release::CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace vostrel
