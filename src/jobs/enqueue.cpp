/*
 * Writes an audio job's row in a tenant transaction, then announces it on the queue; an error in
 * either step goes back to the caller.
 */
#include "jobs/enqueue.h"

#include "queue/queue.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::jobs {

Result<Uuid> EnqueueAudio(const Context& ctx, const store::Store& st, const queue::Queue& q, const Uuid& tenant,
                          const Uuid& asset, const Uuid& track) {
  Uuid job_id;
  VOSTREL_TRY(st.WithTenantTx(ctx, tenant, [&](store::Queries& tx) -> Status {
    VOSTREL_ASSIGN(auto job, tx.CreateJob(ctx, {tenant, asset, "audio", "queued", "audio", std::nullopt, track}));
    // Carried out of the lambda because the queue entry below needs it.
    job_id = job.id;
    return Ok();
  }));
  VOSTREL_TRY(q.Enqueue(ctx, job_id.String(), tenant.String(), asset.String(), "audio"));
  return job_id;
}

}  // namespace vostrel::jobs
