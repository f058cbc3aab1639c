#pragma once
// Health of the API host for the operator's System view: CPU, memory, disk and
// network, read from the kernel's /proc files and statvfs. Every reading that
// fails leaves its fields at zero; a sample never fails as a whole.
#include <cstdint>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/fields.h"
#include "base/time.h"

namespace vostrel::hostmetrics {

struct Host {
  std::string os;
  std::string platform;  // "<distribution> <version>"
  uint64_t uptime_secs = 0;
  double cpu_percent = 0;  // all CPUs together, since the previous sample
  int64_t cpu_cores = 0;
  double load1 = 0;
  uint64_t mem_total = 0, mem_used = 0;
  uint64_t disk_total = 0, disk_used = 0;
  double net_rx_bytes_s = 0, net_tx_bytes_s = 0;  // since the previous sample; 0 on the first
  Time sampled_at{};
  VOSTREL_FIELDS(os, platform, uptime_secs, cpu_percent, cpu_cores, load1, mem_total, mem_used, disk_total, disk_used,
                 net_rx_bytes_s, net_tx_bytes_s, sampled_at)
};

// Where the readings come from; tests point them at a fixture tree.
struct Sources {
  std::string proc = "/proc";
  std::string os_release = "/etc/os-release";
};

// One per process. Sample may be called from many threads at once: mu_ guards
// the CPU and network baselines, the other readings take no lock.
class Sampler {
 public:
  // disk_path: the file system measured ("/" when empty).
  explicit Sampler(std::string disk_path, Sources src = {});
  Host Sample(const Context& ctx);

 private:
  std::string disk_path_;
  Sources src_;
  std::mutex mu_;
  uint64_t prev_rx_ = 0, prev_tx_ = 0;
  Time prev_at_{};
  bool have_net_ = false;
  uint64_t prev_busy_ = 0, prev_total_ = 0;
};

}  // namespace vostrel::hostmetrics
