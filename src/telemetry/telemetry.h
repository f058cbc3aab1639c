#pragma once
// Worker telemetry as the operator's system view reads it: heartbeat keys of
// local-mode workers, the jobs waiting in the queue and those delivered but
// not yet acknowledged, and the per-minute counters of finished jobs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vostrel::redis {
class Client;
}

namespace vostrel::telemetry {

inline constexpr const char* kWorkerPrefix = "vostrel:worker:";
inline constexpr const char* kThroughputPrefix = "vostrel:throughput:";
inline constexpr int kWindowMinutes = 10;

struct Worker {
  std::string id, hostname;
  int64_t pid = 0;
  std::string version;
  Time started_at{}, last_heartbeat{};
  std::string encoder;
  bool gpu = false;
  void AppendJSON(std::string& out) const;
};

struct Snapshot {
  std::vector<Worker> workers;
  int active_count = 0;
  int64_t queue_depth = 0;  // jobs waiting for a worker (not yet delivered)
  int64_t pending = 0;      // delivered to a worker and not yet acknowledged
  int64_t jobs_last_min = 0;
  double jobs_per_min = 0;
  int window_min = kWindowMinutes;
  void AppendJSON(std::string& out) const;
};

// The minute bucket of a Unix time: seconds / 60, as decimal text.
std::string MinuteBucket(int64_t unix_seconds);

class Reader {
 public:
  using Clock = std::function<Time()>;
  explicit Reader(std::shared_ptr<redis::Client> rdb, Clock now = nullptr);
  // Only a failed scan of the heartbeat keys is an error ("telemetry: scan
  // workers: ..."); the other figures count as 0 when they cannot be read.
  Result<Snapshot> Take(const Context& ctx) const;
  // How many local-mode workers have a live heartbeat ("telemetry: scan workers: ...").
  Result<size_t> Online(const Context& ctx) const;

 private:
  Result<std::vector<Worker>> workers(const Context& ctx) const;
  int64_t pending(const Context& ctx) const;
  void throughput(const Context& ctx, Snapshot& s) const;
  std::shared_ptr<redis::Client> rdb_;
  Clock now_;
};

}  // namespace vostrel::telemetry
