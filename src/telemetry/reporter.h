#pragma once
// A local-mode worker's presence in Redis: a heartbeat record that expires
// unless renewed, and per-minute counters of finished jobs. The API's system
// view reads both; key names and the heartbeat JSON are the format between them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vostrel::redis {
class Client;
}

namespace vostrel::telemetry {

inline constexpr const char* kHeartbeatPrefix = "vostrel:worker:";
inline constexpr const char* kCounterPrefix = "vostrel:throughput:";

struct ReporterOptions {
  std::string id, hostname;
  int64_t pid = 0;
  std::string version, encoder;
  bool gpu = false;
  std::chrono::seconds interval{0};  // <= 0: 15 s
  std::chrono::seconds ttl{0};       // <= 0: 60 s
  std::function<Time()> now;         // empty: the system clock
};

class Reporter {
 public:
  Reporter(std::shared_ptr<redis::Client> rdb, ReporterOptions o);

  // The heartbeat JSON of a beat at `at`: id, hostname, pid, version,
  // started_at, beat (Unix seconds), encoder (when set), gpu (when true).
  std::string HeartbeatJSON(Time at) const;
  // "telemetry: set heartbeat: %w"
  Status Beat(const Context& ctx) const;
  // INCR and EXPIRE 720 s of this minute's counter in one transaction:
  // "telemetry: incr throughput: %w"
  Status RecordCompletion(const Context& ctx) const;
  Status Remove(const Context& ctx) const;
  // Beats at once and every interval until ctx ends, then removes the key
  // under a fresh 2 s limit.
  void Run(const Context& ctx, const std::function<void(const Error&)>& on_error) const;

  const std::string& Key() const { return key_; }
  std::chrono::seconds Interval() const { return o_.interval; }
  std::chrono::seconds TTL() const { return o_.ttl; }

 private:
  std::shared_ptr<redis::Client> rdb_;
  ReporterOptions o_;
  Time started_{};
  std::string key_;
};

}  // namespace vostrel::telemetry
