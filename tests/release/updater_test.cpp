// The updater over a scratch installation: a release replaces the files it
// names, and every failure leaves the tree exactly as it was.
#include "release/updater.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "../cli/clitest.h"
#include "tarball.h"

namespace vostrel {
namespace {

using clitest::ReadFile;
using clitest::Scratch;
using clitest::TreeState;
using clitest::WriteFile;
using releasetest::Entry;

// One release as the updater receives it: the tar bytes, the signature and the manifest. They are
// separate values so that a test can copy a good release and replace one part, leaving the others
// valid.
struct Release {
  std::string bundle, sig;
  release::Manifest m;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // A fresh key pair for each test. crypto_sign_keypair writes through raw pointers, so both
  // strings must first have libsodium's Ed25519 sizes: 32 bytes for the public key, 64 for the
  // secret one.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    pub_.resize(32);
    sec_.resize(64);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub_.data()), reinterpret_cast<unsigned char*>(sec_.data()));
    inst_ = dir_ / "inst";
    // The modes here differ from the 0755 and 0644 that the first test expects after an update, so
    // that test shows the updater sets modes rather than keeping the old ones.
    WriteFile(inst_ + "/bin/vostrel-api", "api 1", 0700);
    WriteFile(inst_ + "/share/web/index.html", "old page", 0600);
    WriteFile(inst_ + "/config/app.yaml", "mine");
    WriteFile(inst_ + "/.env", "SECRET=1", 0600);
  }

  // Builds the manifest and the tar from the same list, so hashes and sizes agree with the
  // contents. A test that wants a mismatch has to swap a part afterwards.
  Release Make(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files) {
    Release r;
    r.m.version = version;
    r.m.os = "linux";
    r.m.arch = "amd64";
    r.m.created_at = "now";
    std::vector<Entry> entries;
    for (const auto& [p, data] : files) {
      r.m.files.push_back({p, release::HexSHA256(data), static_cast<int64_t>(data.size())});
      entries.push_back({p, 'f', data});
    }
    r.bundle = releasetest::Tar(entries);
    // Signing comes last because the signature is made over the manifest, which the loop above has
    // only just filled.
    r.sig = *release::Sign(sec_, r.m);
    return r;
  }
  // The default version is the one the refusal cases are measured against: 1.1.0 is newer, 1.0.0
  // the same and 0.9.9 older.
  release::Updater Updater(const std::string& current = "1.0.0") {
    release::Updater u;
    u.public_key = pub_;
    u.current_version = current;
    return u;
  }
  // The updater is taken by reference because the tests read last_snapshot from it afterwards. The
  // backup folder lies inside the installation, so a plain TreeState(inst_) sees snapshots too.
  Status Apply(release::Updater& u, const Release& r) {
    return u.Apply(r.bundle, r.sig, inst_, r.m, inst_ + "/var/backups");
  }

  Scratch dir_;
  std::string inst_, pub_, sec_;
};

TEST_F(UpdaterTest, AppliesANewerReleaseWithModesSnapshotAndRecord) {
  // One entry for each outcome: a program and a page that replace old files, a program that is
  // new, and two protected paths.
  auto r = Make("1.1.0", {{"bin/vostrel-api", "api 2"},
                          {"bin/vostrel-cli", "cli 2"},
                          {"share/web/index.html", "new page"},
                          {"config/app.yaml", "theirs"},
                          {".env", "X=2"}});
  // The hooks append their names here, so a single comparison checks that each ran once and in
  // which order.
  std::vector<std::string> ran;
  auto u = Updater();
  u.migrate_hook = [&] {
    ran.push_back("migrate");
    return Ok();
  };
  u.restart_hook = [&] {
    ran.push_back("restart");
    return Ok();
  };
  u.healthcheck_hook = [&] {
    ran.push_back("health");
    return Ok();
  };
  ASSERT_TRUE(Apply(u, r));
  EXPECT_EQ(ran, (std::vector<std::string>{"migrate", "restart", "health"}));
  EXPECT_EQ(ReadFile(inst_ + "/bin/vostrel-api"), "api 2");
  // Make gives no mode for its files, so the updater has to choose it: 0755 for the two programs
  // under bin, 0644 for the page.
  EXPECT_EQ(clitest::Mode(inst_ + "/bin/vostrel-api"), 0755);
  EXPECT_EQ(clitest::Mode(inst_ + "/bin/vostrel-cli"), 0755);
  EXPECT_EQ(clitest::Mode(inst_ + "/share/web/index.html"), 0644);
  // Protected paths are checked but never installed.
  EXPECT_EQ(ReadFile(inst_ + "/config/app.yaml"), "mine");
  EXPECT_EQ(ReadFile(inst_ + "/.env"), "SECRET=1");
  // The snapshot holds the replaced files only, and the record names the release.
  ASSERT_FALSE(u.last_snapshot.empty());
  // The old program was saved before it was replaced. The new tool had nothing to save, and the
  // protected file was not going to change.
  EXPECT_EQ(ReadFile(u.last_snapshot + "/bin/vostrel-api"), "api 1");
  EXPECT_FALSE(clitest::Exists(u.last_snapshot + "/bin/vostrel-cli"));
  EXPECT_FALSE(clitest::Exists(u.last_snapshot + "/config/app.yaml"));
  EXPECT_EQ(release::InstalledVersion(inst_), "1.1.0");

  // The next update snapshots the record too, and gets a folder of its own
  // even within the same second.
  auto r2 = Make("1.2.0", {{"bin/vostrel-api", "api 3"}});
  // The current version now comes from the record the first update wrote, so this step also shows
  // that the record can be read back for the version check.
  auto u2 = Updater(release::InstalledVersion(inst_));
  ASSERT_TRUE(Apply(u2, r2));
  EXPECT_NE(u2.last_snapshot, u.last_snapshot);
  EXPECT_GT(u2.last_snapshot, u.last_snapshot);  // names sort in time order
  EXPECT_EQ(ReadFile(u2.last_snapshot + "/bin/vostrel-api"), "api 2");
  // The saved record is the one from before this update, so it names 1.1.0 and not 1.2.0.
  EXPECT_NE(ReadFile(u2.last_snapshot + "/var/release/manifest.json").find("\"1.1.0\""), std::string::npos);
}

TEST_F(UpdaterTest, RefusalsAndFailuresLeaveTheTreeAsItWas) {
  // One file replaces an old one and two are new, one of them in a folder the tree lacks. The hook
  // cases below need both kinds: replaced files come back, added ones stay.
  auto good = Make("1.1.0", {{"bin/vostrel-api", "api 2"}, {"bin/new-tool", "tool"}, {"lib/x/y.so", "lib"}});
  // run is a function so that a case builds its own updater when it is called. error is a prefix
  // because some messages go on with details such as a hash.
  struct Case {
    std::string what;
    std::function<Status()> run;
    std::string error;  // prefix
  };
  int restarts = 0;
  // Makes the run function for a case in which the named hook fails. The inner function copies
  // hook, since the parameter is gone by the time the case runs; restarts and good outlive it and
  // are held by reference.
  auto failing = [&](const char* hook) {
    return [&, hook]() -> Status {
      auto u = Updater();
      auto fail = [hook]() -> Status { return Fail(std::string(hook) + " broke"); };
      // The restart hook counts its calls and succeeds, so the count shows how far a run got and
      // whether the old programs were started again.
      u.restart_hook = [&] {
        ++restarts;
        return Ok();
      };
      if (std::string(hook) == "migrate") u.migrate_hook = fail;
      if (std::string(hook) == "healthcheck") u.healthcheck_hook = fail;
      return Apply(u, good);
    };
  };
  // Manifest and signature stay valid, so the refusal must come from the file hash. "api X" is as
  // long as "api 2", so the size gives nothing away.
  Release tampered = good;
  tampered.bundle =
      releasetest::Tar({{"bin/vostrel-api", 'f', "api X"}, {"bin/new-tool", 'f', "tool"}, {"lib/x/y.so", 'f', "lib"}});
  Release wrongsig = good;
  // A libsodium secret key starts with its 32-byte seed. Overwriting that half in a copy yields a
  // well-formed signature that does not verify under pub_.
  wrongsig.sig = *release::Sign(std::string(sec_).replace(0, 32, std::string(32, 'k')), good.m);
  Release missing = good;
  missing.bundle = releasetest::Tar({{"bin/vostrel-api", 'f', "api 2"}});
  // These two are intact and properly signed, so the version rule alone can refuse them.
  Release same = Make("1.0.0", {{"bin/vostrel-api", "api 2"}});
  Release older = Make("0.9.9", {{"bin/vostrel-api", "api 2"}});
  std::vector<Case> cases = {
      {"tampered bundle",
       [&] {
         auto u = Updater();
         return Apply(u, tampered);
       },
       "release: file hash mismatch: bin/vostrel-api: have "},
      {"wrong signature",
       [&] {
         auto u = Updater();
         return Apply(u, wrongsig);
       },
       "release: signature verification failed"},
      {"missing files",
       [&] {
         auto u = Updater();
         return Apply(u, missing);
       },
       "release: file hash mismatch: bin/new-tool: missing from the bundle"},
      {"no key",
       [&] {
         auto u = Updater();
         u.public_key.clear();
         return Apply(u, good);
       },
       "release: no embedded public key; updates disabled"},
      {"same version",
       [&] {
         auto u = Updater();
         return Apply(u, same);
       },
       "release: version 1.0.0 is already installed (use --force to reinstall)"},
      {"downgrade",
       [&] {
         auto u = Updater();
         return Apply(u, older);
       },
       "release: version 0.9.9 is older than the installed 1.0.0 (use --allow-downgrade)"},
  };
  // Taken once and compared after each refusal. It covers var/backups as well, so a refused update
  // must not even leave a snapshot.
  const auto before = TreeState(inst_);
  for (const auto& c : cases) {
    auto s = c.run();
    ASSERT_FALSE(s) << c.what;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << c.what << ": " << s.error().message();
    EXPECT_EQ(TreeState(inst_), before) << c.what;
  }

  // A failing hook puts the old files back and restarts the old programs;
  // the files the release added and the snapshot stay.
  const std::vector<Case> hooks = {
      {"failed migration", failing("migrate"), "release: migrate failed, rolled back: migrate broke"},
      {"failed health check", failing("healthcheck"), "release: healthcheck failed, rolled back: healthcheck broke"},
  };
  for (const auto& c : hooks) {
    restarts = 0;
    auto s = c.run();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << c.what << ": " << s.error().message();
    EXPECT_EQ(ReadFile(inst_ + "/bin/vostrel-api"), "api 1") << c.what;
    EXPECT_EQ(ReadFile(inst_ + "/bin/new-tool"), "tool") << c.what;
    EXPECT_EQ(ReadFile(inst_ + "/lib/x/y.so"), "lib") << c.what;
    // The tree had no release record before these runs, so after the rollback the version must
    // read as empty again.
    EXPECT_EQ(release::InstalledVersion(inst_), "") << c.what;
    // Migration runs before the restart, so its failure leaves just the restart after the restore:
    // 1. The health check runs after the restart, so the new program was started once and the old
    // one once more: 2.
    EXPECT_EQ(restarts, c.what == "failed migration" ? 1 : 2) << c.what;  // once more after the restore
  }
  // Both snapshots stay, each holding the old program.
  int kept = 0;
  // Adds 1 for each saved program whose state ends with the hash of "api 1". The two failed hook
  // runs left one snapshot each, hence 2.
  for (const auto& [path, state] : TreeState(inst_ + "/var/backups"))
    if (path.ends_with("/bin/vostrel-api")) kept += state.ends_with(release::HexSHA256("api 1"));
  EXPECT_EQ(kept, 2);

  // Asked for explicitly, reinstalling and downgrading go through.
  auto u = Updater();
  u.allow_reinstall = true;
  EXPECT_TRUE(Apply(u, same));
  auto d = Updater("1.0.0");
  d.allow_downgrade = true;
  EXPECT_TRUE(Apply(d, older));

  // With a release record in place (kept in the snapshot by a link to the
  // same file), a rolled-back update puts the record back too.
  const auto installed = TreeState(inst_, {"var/backups"});
  // The downgrade above left 0.9.9 on record, so 1.1.0 counts as newer and the update gets as far
  // as the failing hook.
  auto f = Updater(release::InstalledVersion(inst_));
  f.healthcheck_hook = []() -> Status { return Fail("down"); };
  EXPECT_FALSE(Apply(f, good));
  // The backups are left out of both states because the failed update adds a snapshot of its own.
  EXPECT_EQ(TreeState(inst_, {"var/backups"}), installed);
}

TEST_F(UpdaterTest, ARestoreFailureIsReportedAndTheSnapshotKept) {
  auto r = Make("1.1.0", {{"bin/vostrel-api", "api 2"}});
  // When the old file cannot be put back, the error says so and the snapshot stays.
  auto v = Updater();
  // The hook reads v while Apply is still running, so last_snapshot has to be set before the
  // health check is called.
  v.healthcheck_hook = [&]() -> Status {
    // The saved copy turns into a folder, which cannot be copied back.
    std::string saved = v.last_snapshot + "/bin/vostrel-api";
    // The path still exists afterwards but is a folder, so the rollback fails at copying it back
    // and not at finding it.
    std::system(("rm '" + saved + "' && mkdir '" + saved + "'").c_str());
    return Fail("no answer");
  };
  auto s = Apply(v, r);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("release: healthcheck failed, rollback incomplete ("), std::string::npos)
      << s.error().message();
  EXPECT_TRUE(clitest::Exists(v.last_snapshot + "/bin/vostrel-api"));
  EXPECT_NE(s.error().message().find("snapshot kept at " + v.last_snapshot), std::string::npos);
}

// What stands at a path the CLI writes is replaced only when it is a regular
// file: links (to a device or a file), devices, pipes and folders stay.
TEST(WriteTarget, OnlyARegularFileOrNothingIsReplaced) {
  Scratch dir;
  // One name for each kind of thing a write can meet. The two links point at a device and at a
  // regular file, so following either would hide what really stands at the path.
  WriteFile(dir / "plain", "old");
  WriteFile(dir / "elsewhere/target", "keep");
  ASSERT_EQ(::symlink("/dev/null", (dir / "null-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere/target").c_str(), (dir / "file-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  struct Case {
    std::string name, error;  // "" when the write goes through
  };
  const Case cases[] = {
      {"plain", ""},
      {"new", ""},
      {"null-link", "it is a symbolic link, not a regular file"},
      {"file-link", "it is a symbolic link, not a regular file"},
      {"fifo", "it is a pipe, not a regular file"},
      {"folder", "it is a directory, not a regular file"},
  };
  using Writer = std::function<Status(const std::string&)>;
  // The three copying writers read this file and WriteFileAtomic gets the same bytes, so one
  // expectation on the content fits all four.
  WriteFile(dir / "src", "new bytes");
  const std::pair<const char*, Writer> writers[] = {
      {"WriteFileAtomic", [](const std::string& p) { return release::WriteFileAtomic(p, "new bytes", 0600); }},
      {"CopyFile", [&](const std::string& p) { return release::CopyFile(dir / "src", p); }},
      {"CopyFileKeepMode", [&](const std::string& p) { return release::CopyFileKeepMode(dir / "src", p); }},
      {"LinkOrCopy", [&](const std::string& p) { return release::LinkOrCopy(dir / "src", p); }},
  };
  // Runs each writer against each target. "new" is unlinked after a successful write, so the next
  // writer finds it absent again; the refused targets must survive the whole loop unchanged.
  for (const auto& [wname, write] : writers) {
    for (const auto& c : cases) {
      std::string path = dir / c.name;
      auto s = write(path);
      if (c.error.empty()) {
        EXPECT_TRUE(s) << wname << " " << c.name << ": " << s.error().message();
        EXPECT_EQ(ReadFile(path), "new bytes") << wname << " " << c.name;
        ::unlink((dir / "new").c_str());
        continue;
      }
      ASSERT_FALSE(s) << wname << " " << c.name;
      // The whole message is compared, so the path and the kind of thing found there are both part
      // of what callers can rely on.
      EXPECT_EQ(s.error().message(), "refusing to write " + path + ": " + c.error) << wname;
    }
    // lstat looks at the link itself; stat would follow it and report the device instead.
    struct stat st;
    EXPECT_EQ(::lstat((dir / "null-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A write that followed file-link would have changed this content, and one that went into the
    // folder would show up in the next check.
    EXPECT_EQ(ReadFile(dir / "elsewhere/target"), "keep");
    EXPECT_TRUE(clitest::TreeState(dir / "folder").empty());
  }
  // No temporary file is left behind by a refusal.
  DIR* d = ::opendir(dir.path().c_str());
  ASSERT_TRUE(d);
  while (auto* e = ::readdir(d))
    EXPECT_EQ(std::string(e->d_name).find(".vostrel-tmp-"), std::string::npos) << e->d_name;
  ::closedir(d);

  // A path whose folder resolves outside the root is refused; inside it is fine.
  ASSERT_EQ(::mkdir((dir / "root").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "root/bin").c_str()), 0);
  // The scratch path may itself run through a link, and the message gives resolved paths, so the
  // expected text is built from the resolved form.
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(dir.path().c_str(), real));
  auto s = release::InsideDir(dir / "root", dir / "root/bin/target");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "refusing to write " + (dir / "root/bin/target") + ": it resolves to " +
                                     std::string(real) + "/elsewhere, outside " + std::string(real) + "/root");
  // None of these folders exists yet. The check must still place the path inside the root, or a
  // first write into a new folder would be refused.
  EXPECT_TRUE(release::InsideDir(dir / "root", dir / "root/share/not/yet/made"));
}

}  // namespace
}  // namespace vostrel
