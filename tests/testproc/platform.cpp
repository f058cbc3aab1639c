/*
 * Runs a chosen set of the programs together out of one temporary folder. NewLayout picks the
 * folders, ports and playback key pair, DevSettings turns that layout into environment values, and
 * Platform::Env lays the test's own settings over them. The constructor starts the programs in the
 * order given, waits for each to be ready before the next, and stops at the first failure with
 * error_ set. started_ keeps that order for the logs and for the destructor, which stops the
 * programs in reverse. The broker edge and worker are started apart from this, with an environment
 * that points them at the API.
 */
#include "testproc/platform.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "httpc/httpc.h"
#include "redis/redis.h"
#include "support/timing.h"
#include "wire/base64.h"

namespace vostrel::testproc {

namespace {

// The bound on each program's start; a sanitizer build on a loaded machine is slow.
constexpr std::chrono::seconds kStartBound{60};

// These are the executable names given to BinPath; ProgramName has the short forms used for log
// files and headings.
const char* binary(Program p) {
  switch (p) {
    case Program::kApi:
      return "vostrel-api";
    case Program::kWorker:
      return "vostrel-worker";
    case Program::kEdge:
      return "vostrel-edge";
    case Program::kLive:
      return "vostrel-live";
  }
  return "";
}

// Polls ok() until it holds, the process ends or the scaled bound passes.
template <class F>
bool until(Process& proc, F&& ok) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(kStartBound);
  while (std::chrono::steady_clock::now() < end) {
    // Checked before ok(), so a program that exits at once, say over a bad setting, fails the wait
    // immediately and not after the whole bound.
    if (!proc.Running()) return false;
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool healthy(const std::string& base) {
  httpc::Options o;
  // Bounds one probe, so that a server which accepts but does not answer cannot use up the whole
  // start time in a single request.
  o.timeout = std::chrono::seconds(5);
  httpc::Client c(o);
  httpc::Request r;
  r.url = base + "/healthz";
  auto resp = c.Do(Context::Background(), r);
  return resp && resp->status == 200;
}

// Whether pid itself holds the listening TCP socket on 127.0.0.1:port. A
// free port handed out by FreePort can be taken by another test's server
// before ours binds it: its /healthz would answer for ours.
bool listensOn(pid_t pid, int port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    // The two queue sizes are joined by a colon and read as one word, as are the timer fields,
    // which makes the inode the tenth. The table's heading line also has enough words to pass, but
    // its second one cannot equal want.
    if (!(f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode)) continue;
    // State 0A is LISTEN. The inode is stored in the form that the links under /proc/<pid>/fd show
    // for a socket, so the two can be compared as text.
    if (local == want && st == "0A") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // With the error codes nothing throws when the process ends or closes a descriptor during the
  // scan: a missing folder gives an empty loop, and an unreadable link is passed over.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && inodes.count(target.string())) return true;
  }
  return false;
}

std::string portOf(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? "" : it->second.substr(it->second.rfind(':') + 1);
}

}  // namespace

std::string ProgramName(Program p) {
  switch (p) {
    case Program::kApi:
      return "api";
    case Program::kWorker:
      return "worker";
    case Program::kEdge:
      return "edge";
    case Program::kLive:
      return "live";
  }
  return "";
}

Layout NewLayout(std::string dir) {
  Layout l;
  l.dir = std::move(dir);
  for (const char* sub : {"/storage", "/uploads", "/tmp"}) std::filesystem::create_directories(l.dir + sub);
  // sodium_init returns 1 when the library is already initialised, as on a second layout in the
  // same process, so only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  // libsodium's Ed25519 secret key is 64 bytes, the 32-byte seed followed by the public key, hence
  // the two lengths.
  l.playback_key = wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(sk), 64));
  l.playback_public = wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(pk), 32));
  // The ports are only chosen here, not held, so another process can bind one before our program
  // does; the Platform constructor retries the API for that case.
  l.api_port = FreePort();
  l.edge_port = FreePort();
  l.rtmp_port = FreePort();
  l.srt_port = FreePort();
  return l;
}

Platform::Platform(const testsupport::TestDB* db, PlatformOptions o) : db_(db), o_(std::move(o)) {
  // mkdtemp replaces the X's in the string itself, so afterwards tmpl is the path of the new
  // folder.
  std::string tmpl = ::testing::TempDir() + o_.name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    error_ = "platform: no temporary folder at " + tmpl;
    return;
  }
  l_ = NewLayout(tmpl);

  for (Program p : o_.programs) {
    // Built anew for each program from l_, so programs started after the API see the port it
    // finally settled on.
    auto env = Env(p);
    if (p == Program::kApi) {
      auto proc = Process::Start({BinPath(binary(p))}, env, l_.dir + "/api.log", Inherit::kNoVostrel);
      bool ready = WaitReady(p, proc, env);
      // Another test's server took the port between FreePort and the bind:
      // the API goes to another one (nothing else has been given this one yet).
      for (int tries = 0; !ready && tries < 3 && proc.Log().find("already in use") != std::string::npos; ++tries) {
        proc.Stop();
        l_.api_port = FreePort();
        // The environment has to be rebuilt after the port changes: it carries the address to the
        // new process, and WaitReady reads the port to probe from it.
        env = Env(p);
        proc = Process::Start({BinPath(binary(p))}, env, l_.dir + "/api.log", Inherit::kNoVostrel);
        ready = WaitReady(p, proc, env);
      }
      // Handed over even when not ready, so that the failure message can read the log and the
      // destructor can stop the process.
      api_.emplace(std::move(proc), l_.api_port, l_.dir, ready);
      started_.push_back(p);
      if (!ready) {
        error_ = "vostrel-api did not come up:\n" + api_->log();
        return;
      }
      continue;
    }
    auto proc = Process::Start({BinPath(binary(p))}, env, l_.dir + "/" + ProgramName(p) + ".log", Inherit::kNoVostrel);
    bool ready = WaitReady(p, proc, env);
    // Stored before ready is looked at, because log(p) finds the process through procs_.
    procs_.emplace(p, std::move(proc));
    started_.push_back(p);
    if (!ready) {
      error_ = std::string(binary(p)) + " did not come up:\n" + log(p);
      return;
    }
  }
}

Platform::~Platform() {
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) proc(*it).Stop();
  // The folder is kept when the test has failed, so its logs and files can be examined. Removal
  // errors are ignored, since a destructor must not throw.
  if (!l_.dir.empty() && !::testing::Test::HasFailure() && !std::getenv("VOSTREL_KEEP_TEST_DIR")) {
    std::error_code ec;
    std::filesystem::remove_all(l_.dir, ec);
  }
}

// Only for programs that were started: api_ must hold a value, and at() throws std::out_of_range
// for the others. log() returns "" in those cases.
Process& Platform::proc(Program p) {
  if (p == Program::kApi) return api_->proc();
  return procs_.at(p);
}

std::string Platform::log(Program p) const {
  if (p == Program::kApi) return api_ ? api_->log() : "";
  auto it = procs_.find(p);
  return it == procs_.end() ? "" : it->second.Log();
}

std::string Platform::logs() const {
  std::string out;
  for (Program p : started_) out += "--- " + ProgramName(p) + " log ---\n" + log(p) + "\n";
  return out;
}

std::map<std::string, std::string> DevSettings(const testsupport::TestDB* db, Program p, const Layout& l) {
  // This one URL serves as the app's base, the public API address and the origin the edge allows,
  // so api_port must be final before the settings are made.
  const std::string api = "http://127.0.0.1:" + std::to_string(l.api_port);
  const std::string edge = "http://127.0.0.1:" + std::to_string(l.edge_port);
  // What scripts/dev exports to every program, with this layout's ports and folders.
  std::map<std::string, std::string> env = {
      {"VOSTREL_DATABASE_URL", db->AppURL()},
      {"VOSTREL_REDIS_URL", db->RedisURL()},
      {"VOSTREL_JWT_SECRET", kJWTSecret},
      {"VOSTREL_PLAYBACK_KEY", l.playback_key},
      {"VOSTREL_PLAYBACK_PUBLIC_KEY", l.playback_public},
      // The key of TestDB::Store(), so that a test reads the secret columns the programs write.
      {"VOSTREL_SECRET_KEY", testsupport::kTestSecretKey},
      {"VOSTREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(l.api_port)},
      {"VOSTREL_LOG_FORMAT", "text"},
      {"VOSTREL_COOKIE_SECURE", "false"},
      {"VOSTREL_STORAGE_BACKEND", "local"},
      {"VOSTREL_STORAGE_LOCAL_ROOT", l.dir + "/storage"},
      {"VOSTREL_UPLOAD_TMP_DIR", l.dir + "/uploads"},
      {"VOSTREL_APP_BASE_URL", api},
      {"VOSTREL_PUBLIC_API_URL", api},
      {"VOSTREL_PUBLIC_SIGNUP", "true"},
      {"VOSTREL_PACKAGER_BIN", BinPath("packager")},
      {"VOSTREL_ENCODER", "cpu"},
      {"VOSTREL_EDGE_ADDR", "127.0.0.1:" + std::to_string(l.edge_port)},
      {"VOSTREL_EDGE_BASE_URL", edge},
      {"VOSTREL_EDGE_CORS_ORIGIN", api},
      {"VOSTREL_LIVE_RTMP_ADDR", "127.0.0.1:" + std::to_string(l.rtmp_port)},
      {"VOSTREL_LIVE_SRT_ADDR", "127.0.0.1:" + std::to_string(l.srt_port)},
      {"VOSTREL_WEBHOOK_ALLOW_LOOPBACK", "true"},
      // Scratch files of the programs (ffmpeg's, the packager's) stay in the test's folder.
      {"TMPDIR", l.dir + "/tmp"},
  };
  // An installed host gives the administrative URL to vostrel-live only.
  if (p == Program::kLive) env["VOSTREL_ADMIN_DATABASE_URL"] = db->AdminURL();
  return env;
}

// Later layers win: the shared settings first, then the options for all programs, then those for
// this program. A key set in all three ends up with its program_env value.
std::map<std::string, std::string> Platform::Env(Program p) const {
  auto env = DevSettings(db_, p, l_);
  for (const auto& [k, v] : o_.env) env[k] = v;
  if (auto it = o_.program_env.find(p); it != o_.program_env.end())
    for (const auto& [k, v] : it->second) env[k] = v;
  return env;
}

// Does not wait for readiness and does not enter the process in started_, so the destructor leaves
// it alone and the caller owns it.
Process Platform::Start(Program p, const std::map<std::string, std::string>& extra, const std::string& log_name) const {
  auto env = Env(p);
  for (const auto& [k, v] : extra) env[k] = v;
  return Process::Start({BinPath(binary(p))}, env, l_.dir + "/" + log_name, Inherit::kNoVostrel);
}

Platform::Node Platform::StartBrokerEdge(const std::string& token, const std::string& log_name,
                                         const std::map<std::string, std::string>& extra) const {
  Node n;
  n.port = FreePort();
  // Written out in full rather than taken from DevSettings: this edge gets no database or Redis
  // URL and only the public half of the playback key, and is given the API's URL and a token
  // instead.
  std::map<std::string, std::string> env = {
      {"VOSTREL_EDGE_ADDR", "127.0.0.1:" + std::to_string(n.port)},
      {"VOSTREL_EDGE_BROKER_URL", api_url()},
      {"VOSTREL_EDGE_TOKEN", token},
      {"VOSTREL_PLAYBACK_PUBLIC_KEY", l_.playback_public},
      {"VOSTREL_EDGE_BASE_URL", n.url()},
      {"VOSTREL_EDGE_CORS_ORIGIN", api_url()},
      {"VOSTREL_LOG_FORMAT", "text"},
      {"TMPDIR", l_.dir + "/tmp"},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  n.proc = Process::Start({BinPath("vostrel-edge")}, env, l_.dir + "/" + log_name, Inherit::kNoVostrel);
  n.up = WaitReady(Program::kEdge, n.proc, env);
  return n;
}

Platform::Node Platform::StartBrokerWorker(const std::string& token, const std::string& log_name,
                                           const std::map<std::string, std::string>& extra) const {
  Node n;
  std::map<std::string, std::string> env = {
      {"VOSTREL_BROKER_URL", api_url()},
      {"VOSTREL_BROKER_TOKEN", token},
      // The installer's "auto" probes for GPUs, seconds at each start; tests run on the CPU.
      {"VOSTREL_ENCODER", "cpu"},
      {"VOSTREL_PACKAGER_BIN", BinPath("packager")},
      {"VOSTREL_LOG_FORMAT", "text"},
      {"TMPDIR", l_.dir + "/tmp"},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  n.proc = Process::Start({BinPath("vostrel-worker")}, env, l_.dir + "/" + log_name, Inherit::kNoVostrel);
  // Without a Redis URL in its environment the heartbeat check of WaitReady cannot be used here.
  // up therefore says only that the process was running right after its start, not that it has
  // reached the API.
  n.up = n.proc.Running();
  return n;
}

// env must be the map the process was started with, as the addresses to probe are read from it.
bool Platform::WaitReady(Program p, Process& proc, const std::map<std::string, std::string>& env) const {
  switch (p) {
    case Program::kApi: {
      std::string port = portOf(env, "VOSTREL_HTTP_ADDR");
      // Ownership of the port is tested first, so /healthz is asked only once the listener is
      // known to be this process.
      return until(proc, [&] { return listensOn(proc.pid(), std::stoi(port)) && healthy("http://127.0.0.1:" + port); });
    }
    case Program::kEdge: {
      std::string port = portOf(env, "VOSTREL_EDGE_ADDR");
      return until(proc, [&] { return listensOn(proc.pid(), std::stoi(port)) && healthy("http://127.0.0.1:" + port); });
    }
    case Program::kWorker: {
      // The worker's heartbeat key carries its host name and process id.
      char host[HOST_NAME_MAX + 1] = {0};
      if (gethostname(host, sizeof host) != 0) host[0] = 0;
      // On host "box" with process id 4242 the key is "vostrel:worker:box-4242". The process id
      // ties the heartbeat to this very worker, not to another one sharing the same Redis.
      std::string key = "vostrel:worker:" + std::string(host) + "-" + std::to_string(proc.pid());
      auto rdb = redis::Connect(Context::Background(), env.at("VOSTREL_REDIS_URL"));
      if (!rdb) return false;
      return until(proc, [&] {
        // EXISTS counts the keys found, so 1 means the heartbeat has been written; a failed
        // command just counts as not yet.
        auto r = (*rdb)->Do(Context::Background(), {"EXISTS", key});
        return r && r->Int() && *r->Int() == 1;
      });
    }
    case Program::kLive:
      // Readiness of the live program is judged by its RTMP port alone; the SRT port is not
      // probed.
      return proc.WaitPort(std::stoi(portOf(env, "VOSTREL_LIVE_RTMP_ADDR")), kStartBound);
  }
  return false;
}

}  // namespace vostrel::testproc
