// The programs' start-up: version, configuration and logger refusal, first log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <vector>

#include "testproc/testproc.h"
#include "wire/json.h"

namespace {
using namespace vostrel;

struct Run {
  int status;
  std::string out;
};

Run Start(const std::string& prog, std::vector<std::string> args, std::map<std::string, std::string> env) {
  std::string log = ::testing::TempDir() + "startup_" + prog + "_" + std::to_string(::getpid()) + ".log";
  std::vector<std::string> argv{testproc::BinPath(prog)};
  argv.insert(argv.end(), args.begin(), args.end());
  // Settings from the test's own environment must not leak in.
  for (auto k : {"VOSTREL_LOG_LEVEL", "VOSTREL_LOG_FORMAT", "VOSTREL_JWT_SECRET", "VOSTREL_PLAYBACK_KEY"})
    env.emplace(k, "");
  // Nothing to connect to, so long-running programs end after their first lines.
  env.emplace("VOSTREL_DATABASE_URL", "postgres://vostrel@127.0.0.1:1/none?connect_timeout=2");
  env.emplace("VOSTREL_REDIS_URL", "redis://127.0.0.1:1/0");
  auto p = testproc::Process::Start(argv, env, log);
  // Bounded, so a program that hangs fails here rather than the run's timeout.
  int st = p.Wait(std::chrono::seconds(60));
  return {st, p.Log()};
}

const char* kPrograms[] = {"vostrel-api",  "vostrel-worker", "vostrel-live",
                           "vostrel-edge", "vostrel-store",  "vostrel-cli"};
// The programs that start with no argument (the CLI then prints its usage).
const char* kServers[] = {"vostrel-api", "vostrel-worker", "vostrel-live", "vostrel-edge", "vostrel-store"};

TEST(Startup, VersionCommand) {
  std::vector<const char*> progs(std::begin(kPrograms), std::end(kPrograms));
  progs.push_back("packager");
  for (auto prog : progs) {
    for (auto arg : {"version", "--version"}) {
      auto r = Start(prog, {arg}, {});
      EXPECT_EQ(r.status, 0) << prog;
      EXPECT_EQ(r.out.rfind(std::string(prog) + " ", 0), 0u) << r.out;
    }
  }
}

// Help is printed and a stray argument refused before any setting is read,
// so a mistyped flag never starts a server.
TEST(Startup, HelpAndUnknownArguments) {
  for (auto prog : kServers) {
    for (auto arg : {"--help", "-h", "help"}) {
      auto r = Start(prog, {arg}, {});
      EXPECT_EQ(r.status, 0) << prog << " " << arg;
      EXPECT_EQ(r.out.rfind(std::string("usage: ") + prog, 0), 0u) << prog << " " << arg << ": " << r.out;
    }
    for (auto arg : {"--port=1", "serve", "-v"}) {
      auto r = Start(prog, {arg}, {});
      EXPECT_EQ(r.status, 2) << prog << " " << arg;
      EXPECT_NE(r.out.find(std::string(prog) + ": unknown argument " + arg + "\nusage: " + prog), std::string::npos)
          << prog << ": " << r.out;
      EXPECT_EQ(r.out.find("starting"), std::string::npos) << prog << ": " << r.out;
    }
  }
  // The CLI: usage on a question or no command, status 2 for a command it lacks.
  for (auto [args, status] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"--help"}, 0}, {{"help"}, 0}, {{}, 2}, {{"serve"}, 2}, {{"--port=1"}, 2}}) {
    auto r = Start("vostrel-cli", args, {});
    EXPECT_EQ(r.status, status) << (args.empty() ? "(none)" : args[0]);
    EXPECT_NE(r.out.find("usage: vostrel-cli"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("starting"), std::string::npos) << r.out;
  }
  // Arguments after a command are the command's own.
  auto routes = Start("vostrel-api", {"routes"}, {});
  EXPECT_EQ(routes.status, 0);
  EXPECT_NE(routes.out.find("GET /healthz"), std::string::npos) << routes.out.substr(0, 300);
}

TEST(Startup, BadLogSettingsEndTheProgramUnlogged) {
  for (auto prog : kServers) {
    auto r = Start(prog, {}, {{"VOSTREL_LOG_LEVEL", "INFO"}});
    EXPECT_EQ(r.status, 2) << prog;
    EXPECT_NE(r.out.find("invalid log level \"INFO\""), std::string::npos) << prog << ": " << r.out;
    EXPECT_EQ(r.out.find("starting"), std::string::npos);
    r = Start(prog, {}, {{"VOSTREL_LOG_FORMAT", "console"}});
    EXPECT_EQ(r.status, 2) << prog;
    EXPECT_NE(r.out.find("invalid log format \"console\""), std::string::npos) << prog << ": " << r.out;
  }
}

TEST(Startup, FirstLineNamesTheVersion) {
  for (auto prog : kServers) {
    auto r = Start(prog, {}, {});
    auto nl = r.out.find('\n');
    auto first = wire::Parse(r.out.substr(0, nl));
    ASSERT_TRUE(first) << prog << ": " << r.out;
    EXPECT_EQ(first->get("level")->as_string(), "INFO");
    EXPECT_EQ(first->get("msg")->as_string(), "starting " + std::string(prog));
    EXPECT_FALSE(first->get("version")->as_string().empty());
  }
  auto text = Start("vostrel-worker", {}, {{"VOSTREL_LOG_FORMAT", "text"}});
  EXPECT_NE(text.out.find("level=INFO msg=\"starting vostrel-worker\" version="), std::string::npos) << text.out;
}

TEST(Startup, APIRefusesMissingSecrets) {
  auto r = Start("vostrel-api", {}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"level\":\"ERROR\",\"msg\":\"missing required secret\","
                       "\"err\":\"config: VOSTREL_JWT_SECRET must be set\""),
            std::string::npos)
      << r.out;
}

}  // namespace
