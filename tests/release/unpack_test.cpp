// Unpacking refuses what could escape or smuggle, and checks each file's
// hash and signed size while writing it.
#include "release/unpack.h"

#include <gtest/gtest.h>

#include "../cli/clitest.h"
#include "tarball.h"

namespace vostrel {
namespace {

using releasetest::Entry;
using releasetest::Tar;

// Hash and size come from the same bytes, so a bundle carrying exactly this data matches. The
// other manifest fields stay empty.
release::Manifest ManifestFor(const std::vector<std::pair<std::string, std::string>>& files) {
  release::Manifest m;
  for (const auto& [p, data] : files)
    m.files.push_back({p, release::HexSHA256(data), static_cast<int64_t>(data.size())});
  return m;
}

TEST(Unpack, WritesTheManifestFilesAndNothingElse) {
  clitest::Scratch dir;
  auto m = ManifestFor({{"bin/vostrel-api", "api"}, {"share/x.txt", "x"}});
  // The bin folder is not in the manifest, yet its entry is accepted. The share path steps up and
  // back without leaving the root, so it is matched as share/x.txt. The unlisted file is skipped
  // without failing the unpack.
  std::string tar = Tar({{"bin", 'd'},
                         {"bin/vostrel-api", 'f', "api"},
                         {"share/../share/x.txt", 'f', "x"},
                         {"unlisted.txt", 'f', "extra"}});
  ASSERT_TRUE(release::Unpack(tar, dir.path(), m));
  EXPECT_EQ(clitest::ReadFile(dir / "bin/vostrel-api"), "api");
  EXPECT_EQ(clitest::ReadFile(dir / "share/x.txt"), "x");
  EXPECT_FALSE(clitest::Exists(dir / "unlisted.txt"));
}

TEST(Unpack, RefusesHostileAndBrokenBundles) {
  auto m = ManifestFor({{"bin/a", "aaaa"}});
  // Rows that name no limits use the defaults of UnpackLimits, and a row that sets one field
  // leaves the others at theirs.
  struct Case {
    const char* what;
    std::string bundle;
    std::string error;  // prefix
    release::UnpackLimits limits = {};
  };
  // Each row breaks one rule. The tampered file keeps its 4 bytes, so the hash must catch it,
  // while the grown one is stopped by its size. In the missing row bin/b is unlisted, which leaves
  // bin/a unwritten. Folders count as entries, so the third passes a limit of 2. The too large
  // file matches the manifest, but its 4 bytes exceed the total of 3.
  std::vector<Case> cases = {
      {"dot-dot", Tar({{"../x", 'f', "x"}}), "release: unpack rejected path traversal entry \"../x\""},
      {"nested dot-dot", Tar({{"a/../../x", 'd'}}), "release: unpack rejected path traversal entry \"a/../../x"},
      {"symlink", Tar({{"bin", 'l', "", "/etc"}}), "release: unpack rejected link entry \"bin\""},
      {"hard link", Tar({{"bin/a", 'h', "", "/etc/passwd"}}), "release: unpack rejected link entry \"bin/a\""},
      {"device", Tar({{"dev", 'c'}}), "release: unpack rejected special entry \"dev\""},
      {"tampered", Tar({{"bin/a", 'f', "aaab"}}), "release: file hash mismatch: bin/a: have "},
      {"grown", Tar({{"bin/a", 'f', std::string(100, 'a')}}),
       "release: file hash mismatch: bin/a: larger than its signed size 4"},
      {"missing", Tar({{"bin/b", 'f', "aaaa"}}), "release: file hash mismatch: bin/a: missing from the bundle"},
      {"too many entries",
       Tar({{"d1", 'd'}, {"d2", 'd'}, {"d3", 'd'}}),
       "release: bundle has more than 2 entries",
       {.max_entries = 2}},
      {"too large",
       Tar({{"bin/a", 'f', "aaaa"}}),
       "release: bundle unpacks to more than 3 bytes",
       {.max_entries = 10, .max_total_bytes = 3}},
      {"not gzip", "plain text", "release: "},
  };
  for (const auto& c : cases) {
    clitest::Scratch dir;
    // Unpacking goes one level below the scratch folder, so an entry ../x would land at x inside
    // it, where the last check looks.
    auto s = release::Unpack(c.bundle, dir.path() + "/stage", m, c.limits);
    ASSERT_FALSE(s) << c.what;
    // rfind from position 0 gives 0 exactly when the message starts with the expected text.
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << c.what << ": " << s.error().message();
    // Nothing lands outside the staging folder.
    EXPECT_FALSE(clitest::Exists(dir / "x")) << c.what;
  }
}

}  // namespace
}  // namespace vostrel
