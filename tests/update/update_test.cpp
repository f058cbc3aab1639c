// The release check against a fake release host, and the update manager with
// a stand-in for the CLI (a small shell script that records its arguments).
#include "update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/timing.h"
#include "testproc/tinyserver.h"
#include "wire/json.h"

using namespace vostrel;
namespace fs = std::filesystem;

namespace {
// Content-Length is taken from the body's size, so an empty body is announced as 0 and a reader
// can tell where the answer ends.
std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Owns one directory for as long as the object lives. The process id keeps parallel test processes
// apart, and the counter keeps instances within one process apart. A copy would be a second owner,
// and whichever was destroyed first would delete the directory under the other.
class Scratch {
 public:
  Scratch() {
    dir_ = fs::temp_directory_path() / ("vostrel-update-test-" + std::to_string(getpid()) + "-" + std::to_string(n_++));
    // A directory left by an earlier process with the same id is cleared, so an old "go" or
    // args.txt cannot influence this run.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() { fs::remove_all(dir_); }
  // A stand-in CLI: writes its arguments to args.txt, waits for the file
  // "go" (bounded), then exits with the given code.
  std::string script(int code) const {
    std::string p = (dir_ / "cli.sh").string();
    // The wait is at most 200 rounds of 0.05 s, about 10 s, so the child ends even if release() is
    // never called. "$*" joins the arguments with spaces on one line, which is why args() needs a
    // single getline.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$*\" > " << (dir_ / "args.txt").string() << "\ni=0\nwhile [ ! -f "
                     << (dir_ / "go").string() << " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\nexit " << code
                     << "\n";
    // The temporary stream is closed at the end of the previous statement, so the script is
    // complete on disk here. A newly created file has no execute permission, and the child could
    // not be started without it.
    chmod(p.c_str(), 0755);
    return p;
  }
  void release() const { std::ofstream((dir_ / "go").string()) << "1"; }
  std::string args() const {
    std::ifstream in((dir_ / "args.txt").string());
    std::string s;
    std::getline(in, s);
    return s;
  }
  bool argsWritten() const { return fs::exists(dir_ / "args.txt"); }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
  static inline int n_ = 0;
};

// Polls every 25 ms until the condition holds or the scaled 10 s deadline passes, then returns
// false. Callers wrap it in an assertion, so a child that hangs becomes a test failure. The steady
// clock keeps wall-clock changes from moving the deadline.
template <class F>
bool waitFor(F f) {
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
       std::chrono::steady_clock::now() < until;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}
}  // namespace

TEST(UpdateChecker, ReadsTheMarkerAndComparesVersions) {
  // An empty error means the check must leave the error text empty. Otherwise it holds the tail
  // that follows "the release host" and the trimmed base address.
  struct Case {
    int status;
    std::string body, current;
    std::string latest, error;
    bool available;
  } cases[] = {
      {200, "1.2.0\n", "1.1.9", "1.2.0", "", true},
      {200, "1.2.0-beta", "1.2.0", "1.2.0-beta", "", false},
      {200, "v1.10.0", "1.9.0", "v1.10.0", "", true},
      {200, "", "1.0.0", "", "", false},
      {200, std::string(70, '9'), "1.0.0", std::string(64, '9'), "", true},  // cut to 64 bytes
      {404, "nope", "1.0.0", "", "answered HTTP 404 for latest.txt", false},
  };
  for (const auto& c : cases) {
    testproc::TinyServer srv([&](const std::string& target, const std::string&) {
      // Any target other than /rel/latest.txt gets a 500, so a doubled slash in the request path
      // would fail the row.
      return target == "/rel/latest.txt" ? answer(c.status, c.body) : answer(500, "");
    });
    // The base ends in two slashes and the version has spaces around it. The expectations below
    // want both trimmed: "/rel//" becomes "/rel" and " 1.1.9 " becomes "1.1.9".
    update::Checker ch(srv.base() + "/rel//", " " + c.current + " ");
    std::string err;
    auto st = ch.Check(Context::Background(), &err);
    EXPECT_EQ(st.latest, c.latest) << c.body;
    EXPECT_EQ(st.update_available, c.available) << c.body;
    if (c.error.empty()) EXPECT_EQ(err, "") << c.body;
    else EXPECT_EQ(err, "the release host " + srv.base() + "/rel " + c.error) << c.body;
    EXPECT_EQ(st.current, c.current);
    EXPECT_EQ(st.release_base, srv.base() + "/rel");
  }
  update::Checker down("http://127.0.0.1:1", "1.0.0");
  std::string err;
  down.Check(Context::Background(), &err);
  // The part in parentheses is the transport's own reason, so only the text before it is compared.
  // rfind with position 0 matches at the start or not at all.
  EXPECT_EQ(err.rfind("the release host http://127.0.0.1:1 could not be reached (", 0), 0u) << err;
}

// Walks one manager from idle through running to its outcome, once with exit code 0 and once with
// 3. The script blocks until release(), which holds the running state still while it is examined.
TEST(UpdateManager, RunsTheCLIOnceAndRecordsTheOutcome) {
  testproc::TinyServer srv([](const std::string&, const std::string&) { return answer(200, "2.0.0\n"); });
  for (int code : {0, 3}) {
    Scratch s;
    update::ManagerOptions o;
    o.release_base = srv.base();
    o.current_version = "1.0.0";
    o.cli_path = s.script(code);
    o.use_sudo = false;  // a private copy runs as a plain child
    update::Manager m(o);

    auto idle = m.GetApplyStatus();
    EXPECT_EQ(idle.state, "idle");
    // While idle, version and message are absent from the JSON, but both times are written as the
    // zero time.
    EXPECT_EQ(wire::Marshal(idle),
              R"({"state":"idle","started_at":"0001-01-01T00:00:00Z","finished_at":"0001-01-01T00:00:00Z"})");

    std::string err;
    auto st = m.Check(Context::Background(), &err);
    ASSERT_TRUE(st.update_available) << err;
    EXPECT_NE(st.checked_at, update::kZeroTime);
    ASSERT_TRUE(m.Apply(Context::Background()));
    auto running = m.GetApplyStatus();
    EXPECT_EQ(running.state, "running");
    EXPECT_EQ(running.version.value, "2.0.0");
    // The first child is still waiting for "go", so this second call must be refused. Releasing
    // the script earlier would let the first apply finish and make the result depend on timing.
    auto again = m.Apply(Context::Background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "update: an apply is already in progress");

    ASSERT_TRUE(waitFor([&] { return s.argsWritten(); }));
    EXPECT_EQ(s.args(), "update --release-base " + srv.base() + " --install-dir /opt/vostrel");
    s.release();
    ASSERT_TRUE(waitFor([&] { return m.GetApplyStatus().state != "running"; }));
    auto done = m.GetApplyStatus();
    EXPECT_EQ(done.state, code == 0 ? "success" : "failed");
    EXPECT_EQ(done.message.value, code == 0 ? "" : "exit status 3");
    // A finished apply has its start time back at zero and carries just the finish time.
    EXPECT_EQ(done.started_at, update::kZeroTime);
    EXPECT_NE(done.finished_at, update::kZeroTime);
    // The private copy is gone once the child ended.
    EXPECT_TRUE(waitFor([] {
      // Scans the whole temp directory for the name prefix, so a copy left by anything else there
      // would also keep this false until the timeout.
      for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind("vostrel-update-cli-", 0) == 0) return false;
      return true;
    }));
  }
}

TEST(UpdateManager, SudoRunsTheCLIInATransientUnitAndAStartFailureIsRecorded) {
  Scratch s;
  update::ManagerOptions o;
  o.release_base = "https://rel.example";
  o.current_version = "1.0.0";
  o.cli_path = "/opt/vostrel/bin/vostrel-cli";
  // A stand-in for sudo: the recorded command line shows what sudo would run.
  o.sudo_prefix = {s.script(0), "-n", "/usr/bin/systemd-run", "--unit", "vostrel-update", "--collect", "--quiet",
                   "--wait",    "--"};
  update::Manager m(o);
  ASSERT_TRUE(m.Apply(Context::Background()));
  ASSERT_TRUE(waitFor([&] { return s.argsWritten(); }));
  EXPECT_EQ(s.args(),
            "-n /usr/bin/systemd-run --unit vostrel-update --collect --quiet --wait -- /opt/vostrel/bin/vostrel-cli "
            "update --release-base https://rel.example --install-dir /opt/vostrel");
  s.release();
  ASSERT_TRUE(waitFor([&] { return m.GetApplyStatus().state == "success"; }));

  // This path is inside the scratch directory but was not created, so starting the child fails at
  // once. The error is both returned by Apply and kept in the status.
  o.sudo_prefix = {(s.dir() / "no-such-sudo").string(), "-n"};
  update::Manager missing(o);
  auto st = missing.Apply(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("update: spawn cli: ", 0), 0u) << st.error().message();
  auto a = missing.GetApplyStatus();
  EXPECT_EQ(a.state, "failed");
  EXPECT_FALSE(a.message.value.empty());
  EXPECT_EQ(a.started_at, update::kZeroTime);

  update::ManagerOptions none = o;
  none.cli_path = "";
  update::Manager nocli(none);
  auto r = nocli.Apply(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update: cli path not configured (server-side apply unavailable)");
  // A missing CLI path is refused without touching the status, unlike the failed start above,
  // which leaves "failed".
  EXPECT_EQ(nocli.GetApplyStatus().state, "idle");
}
