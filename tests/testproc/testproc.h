#pragma once
// Child programs for end-to-end tests: start with an environment, keep their
// output in a log file, wait for a port, stop on destruction.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vostrel::testproc {

// A port no TCP or UDP socket holds, reserved machine-wide for about an hour
// so that no other test of this machine is handed it meanwhile (scripts/port).
int FreePort();
// Shuts down a child's listening socket on 127.0.0.1:port through a copy of
// its descriptor, as if the socket died under the server; false when none.
bool ShutdownListener(pid_t pid, int port);
// The test binary folder's programs: VOSTREL_TEST_BIN or ./bin.
std::string BinPath(const std::string& program);

// What a child takes from the test's environment: kNoVostrel leaves out every
// VOSTREL_* variable (the test run's own database URLs among them).
enum class Inherit { kAll, kNoVostrel };

// Every bound below is stretched by the harness's time scale (support/timing.h).
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept { *this = std::move(o); }
  Process& operator=(Process&& o) noexcept;
  ~Process();

  // Starts argv[0] with the current environment plus `env` (values replace).
  static Process Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& log_path, Inherit inherit = Inherit::kAll);
  bool Running();
  // Waits until 127.0.0.1:port accepts connections or the process exits. A
  // sanitizer build of a program takes over 20 s to listen on a loaded machine.
  bool WaitPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // SIGTERM, then SIGKILL after the grace; returns the exit status (-signal when killed).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
  int Wait();
  // Waits at most `limit` for the exit; past it the process is killed, so a
  // hung program fails its test instead of the whole run's timeout.
  int Wait(std::chrono::milliseconds limit);
  std::string Log() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
  std::string log_path_;
};

}  // namespace vostrel::testproc
