#include "proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

using namespace vostrel;
using namespace std::chrono_literals;

TEST(Proc, RunsCapturesAndPassesArgumentsVerbatim) {
  auto bg = Context::Background();
  // Arguments are never interpreted by a shell.
  auto r = proc::Run(bg, {"printf", "%s|", "a b", "$(id)", ";rm -rf /"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "a b|$(id)|;rm -rf /|");
  EXPECT_EQ(r->code, 0);
  auto cat = proc::Run(bg, {"cat"},
                       {.cwd = "",
                        .env = {},
                        .clear_env = false,
                        .stdin_data = "piped",
                        .max_capture = 16,
                        .on_stdout = nullptr,
                        .on_stderr = nullptr});
  EXPECT_EQ(cat->out, "piped");
  proc::Options o;
  o.env["VOSTREL_X"] = "42";
  o.cwd = "/tmp";
  auto sh = proc::Run(bg, {"sh", "-c", "echo $VOSTREL_X $(pwd) >&2; exit 3"}, o);
  EXPECT_EQ(sh->err, "42 /tmp\n");
  EXPECT_EQ(sh->code, 3);
  auto missing = proc::Run(bg, {"no-such-program-here"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(proc::kNotFound));
}

TEST(Proc, ContextEndKillsTheGroup) {
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild holds the pipe open too; the group kill ends both.
  auto r = proc::Run(ctx, {"sh", "-c", "sleep 30 & sleep 30"});
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A worker killed with SIGKILL mid-job: its encoder dies with it. The test's
// own child R stands as reaper (orphans come to it, not to init), forks the
// "worker" W that runs the child, kills W, and tells in its exit status
// whether the orphan died by SIGKILL within a bounded wait.
TEST(Proc, ChildDiesWithItsParent) {
  std::string pidfile = ::testing::TempDir() + "proc-pdeathsig-" + std::to_string(getpid());
  ::unlink(pidfile.c_str());
  pid_t r = fork();
  ASSERT_GE(r, 0);
  if (r == 0) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(10);
    pid_t w = fork();
    if (w < 0) _exit(11);
    if (w == 0) {
      proc::Options o;
      o.die_with_parent = true;
      (void)proc::Run(
          Context::Background(),
          {"sh", "-c", "echo $$ > " + pidfile + ".tmp && mv " + pidfile + ".tmp " + pidfile + " && exec sleep 60"}, o);
      _exit(12);
    }
    pid_t child = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (child <= 0 && std::chrono::steady_clock::now() < until) {
      std::ifstream in(pidfile);
      if (!(in >> child)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (child <= 0) _exit(13);
    kill(w, SIGKILL);
    int st = 0;
    if (waitpid(w, &st, 0) != w) _exit(14);
    // The orphan comes to this process; it must end without being killed here.
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      pid_t got = waitpid(child, &st, WNOHANG);
      if (got == child) _exit(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL ? 0 : 15);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    _exit(16);
  }
  int st = 0;
  ASSERT_EQ(waitpid(r, &st, 0), r);
  ::unlink(pidfile.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "10-14: set-up failed, 15: the child ended otherwise, 16: it outlived its parent";
}

TEST(Proc, DyingChildrenStillReportWhatTheyRun) {
  proc::Options o;
  o.die_with_parent = true;
  o.cwd = "/tmp";
  o.stdin_data = "in";
  auto r = proc::Run(Context::Background(), {"sh", "-c", "cat; pwd; exit 4"}, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "in/tmp\n");
  EXPECT_EQ(r->code, 4);
  // A folder passes the look-up but not exec: the child's errno comes back.
  auto bad = proc::Run(Context::Background(), {"/tmp"}, o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("Permission denied"), std::string::npos) << bad.error().message();
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(proc::Run(ctx, {"sh", "-c", "sleep 30 & sleep 30"}, o).has_value()) << "the group is killed";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}
