#pragma once
// A private one-node Ceph cluster with its S3 gateway (scripts/ceph) for one
// test: started by Start, stopped and removed on destruction. Starting takes
// about 30 s on a quiet machine, so a test binary starts one and shares it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vostrel::testproc {

class CephCluster {
 public:
  CephCluster() = default;
  CephCluster(const CephCluster&) = delete;
  CephCluster& operator=(const CephCluster&) = delete;
  ~CephCluster() {
    if (dir_.empty()) return;
    (void)Run("stop");
    if (!std::getenv("VOSTREL_KEEP_TEST_DIR")) std::filesystem::remove_all(dir_);
  }

  enum class Outcome { kStarted, kAbsent, kFailed };
  // Starts the cluster; kAbsent when Ceph is not installed. why() says what failed.
  Outcome Start() {
    const char* src = std::getenv("VOSTREL_SOURCE_DIR");
    if (!src) {
      why_ = "VOSTREL_SOURCE_DIR is not set";
      return Outcome::kFailed;
    }
    script_ = std::string(src) + "/scripts/ceph";
    char t[] = "/tmp/vostrel-ceph-XXXXXX";
    if (!mkdtemp(t)) {
      why_ = "no scratch folder";
      return Outcome::kFailed;
    }
    dir_ = t;
    int rc = Run("start");
    if (rc == 77) {
      why_ = "Ceph is not installed (scripts/bootstrap installs it)";
      return Outcome::kAbsent;
    }
    std::ifstream in(dir_ + "/env");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (rc != 0 || endpoint().empty()) {
      why_ = "scripts/ceph start failed: " + Slurp(dir_ + "/start.log");
      return Outcome::kFailed;
    }
    return Outcome::kStarted;
  }

  // The VOSTREL_S3_* settings of the gateway, as scripts/ceph wrote them.
  const std::map<std::string, std::string>& env() const { return env_; }
  std::string get(const std::string& k) const {
    auto it = env_.find(k);
    return it == env_.end() ? "" : it->second;
  }
  std::string endpoint() const { return get("VOSTREL_S3_ENDPOINT"); }
  std::string region() const { return get("VOSTREL_S3_REGION"); }
  std::string access_key() const { return get("VOSTREL_S3_ACCESS_KEY"); }
  std::string secret_key() const { return get("VOSTREL_S3_SECRET_KEY"); }
  std::string bucket() const { return get("VOSTREL_S3_BUCKET"); }
  const std::string& dir() const { return dir_; }
  const std::string& why() const { return why_; }
  // The gateway's log, for failure messages.
  std::string GatewayLog() const { return Slurp(dir_ + "/log/client.rgw.a.log"); }

 private:
  int Run(const std::string& cmd) const {
    // The cluster goes with this process even when it dies without unwinding.
    std::string line = "VOSTREL_CEPH_OWNER=" + std::to_string(getpid()) + " '" + script_ + "' " + cmd + " '" + dir_ +
                       "' >'" + dir_ + "/" + cmd + ".log' 2>&1";
    int st = std::system(line.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return s.size() > 20000 ? s.substr(s.size() - 20000) : s;
  }

  std::string script_, dir_, why_;
  std::map<std::string, std::string> env_;
};

}  // namespace vostrel::testproc
