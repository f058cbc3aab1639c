// The vostrel-edge program around its server: a listener that dies under it,
// or one that cannot be opened, ends the program with status 1 so that its
// service manager restarts it. A broker-mode edge alone, with a broker that
// never answers: no platform behind it, and nothing of the test's own
// environment (testproc::Inherit::kNoVostrel).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "testproc/testproc.h"

using namespace vostrel;

namespace {

std::string TmpDir() {
  auto d = std::filesystem::temp_directory_path() / ("vostrel-edge-program-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

// Broker mode needs neither database nor storage.
std::map<std::string, std::string> Env(int port) {
  return {{"VOSTREL_EDGE_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"VOSTREL_EDGE_BROKER_URL", "http://127.0.0.1:9"},
          {"VOSTREL_EDGE_TOKEN", "edge-token"},
          {"VOSTREL_PLAYBACK_PUBLIC_KEY", std::string(43, 'A')},
          {"VOSTREL_LOG_FORMAT", "json"}};
}

TEST(EdgeProgram, ADeadListenerEndsTheProgramWithStatus1) {
  auto dir = TmpDir();
  int port = testproc::FreePort();
  auto p = testproc::Process::Start({testproc::BinPath("vostrel-edge")}, Env(port), dir + "/dies.log",
                                    testproc::Inherit::kNoVostrel);
  ASSERT_TRUE(p.WaitPort(port)) << p.Log();
  ASSERT_TRUE(testproc::ShutdownListener(p.pid(), port)) << "no listening socket on the port";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Wait(), 1) << p.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_NE(p.Log().find("\"msg\":\"edge server stopped\",\"err\":\"http: accept: "), std::string::npos) << p.Log();
  std::filesystem::remove_all(dir);
}

TEST(EdgeProgram, AnAddressInUseEndsTheProgramWithStatus1AndAStopSignalWith0) {
  auto dir = TmpDir();
  int port = testproc::FreePort();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  auto busy = testproc::Process::Start({testproc::BinPath("vostrel-edge")}, Env(port), dir + "/busy.log",
                                       testproc::Inherit::kNoVostrel);
  EXPECT_EQ(busy.Wait(), 1) << busy.Log();
  ::close(s);

  auto p = testproc::Process::Start({testproc::BinPath("vostrel-edge")}, Env(port), dir + "/stop.log",
                                    testproc::Inherit::kNoVostrel);
  ASSERT_TRUE(p.WaitPort(port)) << p.Log();
  EXPECT_EQ(p.Stop(), 0) << p.Log();
  std::filesystem::remove_all(dir);
}

}  // namespace
