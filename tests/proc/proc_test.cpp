#include <gtest/gtest.h>

#include <chrono>

#include "proc/proc.h"

using namespace vostrel;
using namespace std::chrono_literals;

TEST(Proc, RunsCapturesAndPassesArgumentsVerbatim) {
  auto bg = Context::Background();
  // Arguments are never interpreted by a shell.
  auto r = proc::Run(bg, {"printf", "%s|", "a b", "$(id)", ";rm -rf /"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "a b|$(id)|;rm -rf /|");
  EXPECT_EQ(r->code, 0);
  auto cat = proc::Run(bg, {"cat"}, {.cwd = "", .env = {}, .clear_env = false, .stdin_data = "piped", .max_capture = 16,
                                     .on_stdout = nullptr, .on_stderr = nullptr});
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
