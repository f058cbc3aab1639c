#pragma once
// The platform for one end-to-end test, started the way scripts/dev starts
// it: vostrel-api, then vostrel-worker, vostrel-edge (direct mode) and
// vostrel-live, every one with the settings scripts/dev exports, on free
// loopback ports, files in a folder of the test process's own.
//
// Database roles are those of an installed host (src/ops/artefacts.cpp): every
// program connects as the runtime role vostrel_app (row-level security on);
// only vostrel-live also gets VOSTREL_ADMIN_DATABASE_URL, as its unit loads the
// admin environment file. No VOSTREL_* variable of the test's own environment
// reaches a program (the test run's URLs name another database).
//
// Each program is up when it answers as scripts/dev waits for it: the API's
// and the edge's /healthz, the worker's heartbeat in Redis, live's RTMP port.
// The destructor stops the programs, the last started first.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/testdb.h"
#include "testproc/apiproc.h"
#include "testproc/testproc.h"

namespace vostrel::testproc {

enum class Program { kApi, kWorker, kEdge, kLive };
// "api", "worker", "edge", "live": the names of the log files.
std::string ProgramName(Program p);

// Where one platform's programs listen and keep their files, and its playback key pair.
struct Layout {
  std::string dir;
  int api_port = 0, edge_port = 0, rtmp_port = 0, srt_port = 0;
  std::string playback_key, playback_public;  // base64url
};
// A layout on free ports with a fresh key pair; dir is made, with storage/, uploads/ and tmp/.
Layout NewLayout(std::string dir);
// The settings scripts/dev exports, for program p of a platform laid out as l,
// with the database URLs an installed host gives p.
std::map<std::string, std::string> DevSettings(const testsupport::TestDB* db, Program p, const Layout& l);

struct PlatformOptions {
  // Started in this order; the API first, as scripts/dev does.
  std::vector<Program> programs = {Program::kApi, Program::kWorker, Program::kEdge, Program::kLive};
  // Added to (or replacing) every program's settings, then each program's own.
  std::map<std::string, std::string> env = {};
  std::map<Program, std::map<std::string, std::string>> program_env = {};
  // Names the folder (under the process's temporary folder).
  std::string name = "platform";
};

class Platform {
 public:
  explicit Platform(const testsupport::TestDB* db, PlatformOptions o = {});
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  ~Platform();

  // False when a program did not come up; error() names it, with its log.
  bool up() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The API, for calls and operator sessions (only when it was started).
  const ApiProc& api() const { return *api_; }
  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(l_.api_port); }
  std::string edge_url() const { return "http://127.0.0.1:" + std::to_string(l_.edge_port); }
  int api_port() const { return l_.api_port; }
  int edge_port() const { return l_.edge_port; }
  int rtmp_port() const { return l_.rtmp_port; }
  int srt_port() const { return l_.srt_port; }  // UDP
  const std::string& dir() const { return l_.dir; }
  std::string storage_root() const { return l_.dir + "/storage"; }
  // The playback key pair's public half (base64url), as broker-mode edges take it.
  const std::string& playback_public_key() const { return l_.playback_public; }
  // Its private half, for tokens a test signs itself.
  const std::string& playback_key() const { return l_.playback_key; }

  // REQUIRES: p was started.
  Process& proc(Program p);
  std::string log(Program p) const;
  // Every log, for a failure message.
  std::string logs() const;

  // The settings that program gets here, for another copy a test starts itself.
  std::map<std::string, std::string> Env(Program p) const;
  // Starts another copy of p with Env(p) plus extra; its output in dir()/<log_name>.
  Process Start(Program p, const std::map<std::string, std::string>& extra, const std::string& log_name) const;
  // Waits as the constructor does for p to answer; false when it ended first.
  bool WaitReady(Program p, Process& proc, const std::map<std::string, std::string>& env) const;

  // A node outside the platform, with only the settings its installer in the
  // console writes (webui/src/lib/installers.ts): no database, no Redis.
  struct Node {
    Process proc;
    int port = 0;  // the edge's; 0 for a worker
    bool up = false;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  };
  // A broker-mode edge with an edge token of POST /v1/platform/edges, on a free port.
  Node StartBrokerEdge(const std::string& token, const std::string& log_name,
                       const std::map<std::string, std::string>& extra = {}) const;
  // A broker-mode worker with a worker token (up once it runs; it reports through the broker).
  Node StartBrokerWorker(const std::string& token, const std::string& log_name,
                         const std::map<std::string, std::string>& extra = {}) const;

 private:
  const testsupport::TestDB* db_;
  PlatformOptions o_;
  Layout l_;
  std::optional<ApiProc> api_;
  std::map<Program, Process> procs_;
  std::vector<Program> started_;
  std::string error_;
};

}  // namespace vostrel::testproc
