#include "queue/queue.h"

#include "redis/redis.h"

namespace vostrel::queue {

Result<std::shared_ptr<Queue>> Queue::New(const Context& ctx, std::shared_ptr<redis::Client> rdb) {
  auto r = rdb->Do(ctx, {"XGROUP", "CREATE", kStream, kGroup, "0", "MKSTREAM"});
  if (!r) return Fail(r.error().wrap("queue: create group"));
  if (r->IsError() && r->Err()->message.find("BUSYGROUP") == std::string::npos)
    return Fail(Error(r->Err()->message).wrap("queue: create group"));
  return std::shared_ptr<Queue>(new Queue(std::move(rdb)));
}

Status Queue::Enqueue(const Context& ctx, const std::string& job_id, const std::string& tenant_id,
                      const std::string& asset_id, const std::string& preset) const {
  auto r = rdb_->XAdd(ctx, kStream,
                      {{"job_id", job_id}, {"tenant_id", tenant_id}, {"asset_id", asset_id}, {"preset", preset}});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::optional<Job>> Queue::Claim(const Context& ctx, const std::string& consumer,
                                        std::chrono::milliseconds wait) const {
  auto r = rdb_->XReadGroup(ctx, kGroup, consumer, kStream, 1, wait, ">");
  if (!r) return Fail(r.error().wrap("queue: read group"));
  if (r->empty()) return std::optional<Job>{};
  const auto& m = r->front();
  Job j;
  j.EntryID = m.id;
  for (auto& [k, v] : m.fields) {
    if (k == "job_id") j.JobID = v;
    else if (k == "tenant_id") j.TenantID = v;
    else if (k == "asset_id") j.AssetID = v;
    else if (k == "preset") j.Preset = v;
  }
  return std::optional<Job>(j);
}

Status Queue::Ack(const Context& ctx, const std::string& entry_id) const {
  auto r = rdb_->XAck(ctx, kStream, kGroup, {entry_id});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace vostrel::queue
