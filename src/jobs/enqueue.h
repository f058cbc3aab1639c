#pragma once
// Jobs made by the API itself: the row first, its stream entry after the
// commit, so a worker never claims an uncommitted job.
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::queue {
class Queue;
}

namespace vostrel::jobs {

// An audio job that (re)encodes the asset's uploaded track under its key; the new job's id.
Result<Uuid> EnqueueAudio(const Context& ctx, const store::Store& st, const queue::Queue& q, const Uuid& tenant,
                          const Uuid& asset, const Uuid& track);

}  // namespace vostrel::jobs
