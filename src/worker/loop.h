#pragma once
// The local job loop: claims new entries of the job stream, reclaims entries
// left idle, runs each job under a time limit and settles its entry
// (acknowledged, left for a retry, or dead-lettered); beside it the webhook
// delivery task.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "queue/queue.h"
#include "telemetry/reporter.h"
#include "webhooks/webhooks.h"
#include "worker/worker.h"

namespace vostrel::redis {
class Client;
}

namespace vostrel::worker {

// The setting worker.local_enabled as read: a read error, an empty value or
// one that does not decode means enabled; otherwise its "enabled" flag (an
// absent key, {} and null mean disabled).
bool LocalEnabled(const Result<std::string>& setting);

struct LoopOptions {
  std::string consumer;
  std::chrono::milliseconds timeout{0};  // per job; <= 0: none
  int64_t max_deliveries = 5;            // <= 0: retried without end
  std::chrono::milliseconds claim_wait{5000};
  std::chrono::milliseconds setting_every{15000};
  std::chrono::milliseconds reap_every{60000};
  std::chrono::milliseconds reap_idle{5 * 60000};
  int64_t reap_count = 10;
  // How often a running job renews its claim; well below ReapIdle.
  std::chrono::milliseconds keep_every{60000};
};

class JobRunner {
 public:
  using SettingFunc = std::function<Result<std::string>(const Context&)>;
  JobRunner(logging::Logger log, const JobProcessor* w, std::shared_ptr<queue::Queue> q,
            const telemetry::Reporter* reporter, LoopOptions o);

  // Runs one job and settles its entry; the loop's context, not the job's,
  // carries the settling writes. A run whose claim another consumer took
  // over is cancelled and left unsettled.
  void ProcessOne(const Context& loop, const queue::Job& job) const;
  // Claims until ctx ends, idling while the setting says disabled.
  void RunClaimLoop(const Context& ctx, const SettingFunc& setting) const;
  // Every ReapEvery: reclaims idle entries and runs them one after another,
  // each only if still this consumer's when its turn comes.
  void RunReaper(const Context& ctx) const;
  void ReapOnce(const Context& ctx) const;

 private:
  void Ack(const Context& loop, const queue::Job& job) const;
  logging::Logger log_;
  const JobProcessor* w_;
  std::shared_ptr<queue::Queue> q_;
  const telemetry::Reporter* reporter_;
  LoopOptions o_;
};

// Passes of DeliverDue(50) on each message of "vostrel:webhooks:deliver" and
// every interval, until ctx ends or the subscription's stream closes.
void RunWebhookDelivery(const Context& ctx, const logging::Logger& log, redis::Client& rdb,
                        const webhooks::Deliverer& d, std::chrono::milliseconds every = std::chrono::seconds(30));

}  // namespace vostrel::worker
