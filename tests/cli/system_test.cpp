// The systemd manager drives systemctl and journalctl with fixed argument
// vectors; here both are small recording scripts in a scratch folder.
#include <gtest/gtest.h>

#include "clitest.h"

namespace vostrel {
namespace {

using clitest::ReadFile;
using clitest::Scratch;
using clitest::WriteFile;

TEST(Systemd, CommandsAndUnitFiles) {
  Scratch dir;
  // Both scripts append to this one file, so it keeps the order of calls across the two commands.
  // The path stands in single quotes in the scripts and must not contain one.
  std::string log = dir / "calls";
  // Records its arguments; "is-active" prints a state, "restart vostrel-live" fails.
  WriteFile(dir / "systemctl",
            "#!/bin/sh\necho \"systemctl $*\" >> '" + log +
                "'\ncase \"$1 $2\" in\n  'is-active vostrel-api') echo active; exit 0;;\n"
                "  'is-active vostrel-edge') echo inactive; exit 3;;\n  'is-active '*) exit 4;;\n"
                "  'restart vostrel-live') echo 'Unit vostrel-live.service not found.' >&2; exit 5;;\nesac\n",
            0755);
  // The output ends in a newline, which Logs is expected to cut: the text checked below is
  // "line1\nline2".
  WriteFile(dir / "journalctl", "#!/bin/sh\necho \"journalctl $*\" >> '" + log + "'\nprintf 'line1\\nline2\\n'\n",
            0755);
  std::system(("mkdir -p '" + dir.path() + "/units'").c_str());
  // The two scripts and the units folder take the place of the real commands and unit directory,
  // so no service on the machine is touched.
  auto sys = cli::NewSystemdSystem({dir / "systemctl", dir / "journalctl", dir / "units"});

  std::string state;
  EXPECT_TRUE(sys->Status("vostrel-api", state));
  EXPECT_EQ(state, "active");
  EXPECT_TRUE(sys->Status("vostrel-edge", state));  // a stopped unit is a state, not an error
  EXPECT_EQ(state, "inactive");
  // Falls to the catch-all case, which exits with 4 and prints nothing. The edge unit also exits
  // non-zero, with 3, but prints a state; that is the difference between an answer and a failure.
  EXPECT_FALSE(sys->Status("vostrel-worker", state));

  EXPECT_TRUE(sys->Restart("vostrel-api"));
  // The error is put together from the verb, the exit status and what the script wrote to stderr,
  // without the newline that echo adds.
  auto bad = sys->Restart("vostrel-live");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "systemctl restart: exit status 5: Unit vostrel-live.service not found.");

  std::string text;
  EXPECT_TRUE(sys->Logs("vostrel-api", 20, text));
  EXPECT_EQ(text, "line1\nline2");

  // The unit is named without its suffix here and in RemoveUnit; the file on disk carries
  // ".service".
  ASSERT_TRUE(sys->InstallUnit("vostrel-api", "[Unit]\n"));
  EXPECT_EQ(ReadFile(dir / "units/vostrel-api.service"), "[Unit]\n");
  EXPECT_EQ(clitest::Mode(dir / "units/vostrel-api.service"), 0644);
  EXPECT_TRUE(sys->EnableNow("vostrel-api"));
  EXPECT_TRUE(sys->RemoveUnit("vostrel-api"));
  EXPECT_FALSE(clitest::Exists(dir / "units/vostrel-api.service"));

  // Comparing the whole log fixes the number of calls as well as their arguments: the failed
  // restart is not repeated, and both installing and removing a unit end in a daemon-reload, the
  // latter after the disable.
  EXPECT_EQ(ReadFile(log),
            "systemctl is-active vostrel-api\nsystemctl is-active vostrel-edge\nsystemctl is-active vostrel-worker\n"
            "systemctl restart vostrel-api\nsystemctl restart vostrel-live\n"
            "journalctl -u vostrel-api -n 20 --no-pager -o short-iso\n"
            "systemctl daemon-reload\nsystemctl enable --now vostrel-api\nsystemctl disable --now vostrel-api\n"
            "systemctl daemon-reload\n");
}

}  // namespace
}  // namespace vostrel
