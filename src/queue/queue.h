#pragma once
// The transcode job queue: the Redis stream "vostrel:jobs" read by the
// consumer group "workers".
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::redis {
class Client;
}

namespace vostrel::queue {

inline constexpr const char* kStream = "vostrel:jobs";
inline constexpr const char* kGroup = "workers";

struct Job {
  std::string entry_id, job_id, tenant_id, asset_id, preset;
  int64_t deliveries = 0;
};

// An entry's claim as KeepClaim finds it.
enum class ClaimState { kHeld, kGone, kTakenOver };

// How many entries wait in the stream, not yet delivered to the group: the
// group's own count (its lag), or the undelivered tail counted where Redis
// cannot tell. Errors: "queue: group info: ..." (no stream or group yet
// included), "queue: range: ...".
Result<int64_t> Waiting(const Context& ctx, redis::Client& rdb);

class Queue {
 public:
  static Result<std::shared_ptr<Queue>> New(const Context& ctx, std::shared_ptr<redis::Client> rdb);
  Status Enqueue(const Context& ctx, const std::string& job_id, const std::string& tenant_id,
                 const std::string& asset_id, const std::string& preset) const;
  Result<std::optional<Job>> Claim(const Context& ctx, const std::string& consumer,
                                   std::chrono::milliseconds wait) const;
  Status Ack(const Context& ctx, const std::string& entry_id) const;
  // Whether an entry for the job waits in the stream, not yet delivered to the
  // group: a retry must not add a second live entry for the same job.
  Result<bool> HasQueuedEntry(const Context& ctx, const std::string& job_id) const;
  // The jobs whose entry waits in the stream or is delivered and not yet
  // acknowledged (a queued job's entry is one of these); makes the group when
  // Redis has lost it.
  Result<std::set<std::string>> LiveJobIDs(const Context& ctx) const;
  redis::Client& Redis() const { return *rdb_; }
  // Removes the settled entries (delivered and acknowledged: older than every
  // entry still pending and not past the group's last delivery), so the
  // stream holds only work under way or waiting. The entries removed.
  // Errors: "queue: group info: ...", "queue: xpending: ...", "queue: trim: ...".
  Result<int64_t> Trim(const Context& ctx) const;

  // Takes over entries of any consumer idle for min_idle or more (at most
  // count), each with the delivery count it had before this reclaim.
  // Errors: "queue: xpending: %w", "queue: xclaim: %w".
  Result<std::vector<Job>> Reap(const Context& ctx, const std::string& consumer, std::chrono::milliseconds min_idle,
                                int64_t count) const;
  // Resets the idle time of an entry this consumer still holds, without
  // counting a delivery, so a long run is not reaped while it goes on. kGone:
  // no longer pending (acknowledged, or lost with Redis's data); kTakenOver:
  // another consumer holds it now.
  Result<ClaimState> KeepClaim(const Context& ctx, const std::string& consumer, const std::string& entry_id) const;

 private:
  explicit Queue(std::shared_ptr<redis::Client> rdb) : rdb_(std::move(rdb)) {}
  std::shared_ptr<redis::Client> rdb_;
};

}  // namespace vostrel::queue
