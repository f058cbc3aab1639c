#pragma once
// Transcode jobs of a tenant: submission (also the ingest's automatic
// transcode), the preset list, listing, control and the two progress streams;
// and the loop that keeps queued jobs runnable.
#include <optional>
#include <string>

#include "api/group.h"
#include "api/limiters.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
class Queries;
}  // namespace vostrel::store
namespace vostrel::queue {
class Queue;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::progress {
class Subscriber;
class MultiSubscriber;
}  // namespace vostrel::progress
namespace vostrel::telemetry {
class Reader;
}
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

// New transcode jobs: the row (after the profile, codec and quota checks)
// first, its stream entry after the commit, so a worker never claims an
// uncommitted job.
class TranscodeJobs {
 public:
  // plans: absent, no transcode quota.
  TranscodeJobs(store::Store* store, queue::Queue* queue, const plans::Service* plans, logging::Logger log)
      : store_(store), queue_(queue), plans_(plans), log_(std::move(log)) {}

  // The new job's id. Fails with kPassthroughProfile, kProfileNotFound,
  // kNotVideo, kTakenDown, kCodecNotEntitled, plans::kQuotaExceeded or the
  // store's error.
  Result<Uuid> Enqueue(const Context& ctx, std::optional<Uuid> profile, const std::string& preset, const Uuid& tenant,
                       const Uuid& asset) const;
  // The profile given, else the tenant's default one (nullopt: none).
  std::optional<Uuid> ResolveProfile(const Context& ctx, std::optional<Uuid> profile, const Uuid& tenant) const;
  // A newly ingested asset of an autotranscode tenant, on its default
  // profile; skipped (Ok) when that profile needs a codec the tenant lacks.
  Status Auto(const Context& ctx, const Uuid& tenant, const Uuid& asset) const;

  static constexpr ErrorKind kPassthroughProfile{"passthrough profiles are for live streams"};
  static constexpr ErrorKind kProfileNotFound{"profile not found"};
  static constexpr ErrorKind kNotVideo{"only video files can be transcoded"};
  static constexpr ErrorKind kTakenDown{"asset taken down"};
  static constexpr ErrorKind kCodecNotEntitled{"profile needs a codec the tenant is not entitled to"};

 private:
  store::Store* store_;
  queue::Queue* queue_;
  const plans::Service* plans_;
  logging::Logger log_;
};

class JobsGroup final : public RouteGroup {
 public:
  struct Services {
    store::Store* store = nullptr;
    queue::Queue* queue = nullptr;
    progress::Subscriber* progress = nullptr;
    progress::MultiSubscriber* multi_progress = nullptr;
    const plans::Service* plans = nullptr;              // absent: no transcode quota
    settingcache::TenantCache* capabilities = nullptr;  // absent: every tenant may stream
    const telemetry::Reader* telemetry = nullptr;       // absent: no local worker heartbeats
    const audit::Logger* audit = nullptr;
  };
  // streams: the caps on open progress streams (per user, per tenant, server).
  JobsGroup(Services s, StreamLimits streams, logging::Logger log)
      : s_(s), transcodes_(s.store, s.queue, s.plans, log), streams_(streams), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Create(http::ResponseWriter& w, http::Request& r);
  void Presets(http::ResponseWriter& w, http::Request& r);
  void List(http::ResponseWriter& w, http::Request& r);
  void Get(http::ResponseWriter& w, http::Request& r);
  void Cancel(http::ResponseWriter& w, http::Request& r);
  void Retry(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void JobEvents(http::ResponseWriter& w, http::Request& r);
  void AllEvents(http::ResponseWriter& w, http::Request& r);

  // Whether a queued transcode job has a worker to run it: an online worker
  // node, or (local transcoding on) a local worker's heartbeat or a packager here.
  bool TranscodeAvailable(const Context& ctx) const;
  // The tenant's capability text; nullopt without a cache or on a failed read.
  std::optional<std::string> TenantCaps(const Context& ctx, const Uuid& tenant) const;
  // Whether the tenant may use the profile; the read's error when it failed.
  Result<bool> ProfileAllowed(const Context& ctx, const Uuid& tenant, const Uuid& profile) const;

  Services s_;
  TranscodeJobs transcodes_;
  StreamGate streams_;  // the open event streams
  logging::Logger log_;
};

// Lost stream entries: a job still "queued" since before now - 2 min whose
// entry is gone (a Redis restarted without its data) gets a new one; the
// number re-enqueued. Idempotent: the next pass finds the entries.
class JobRequeue {
 public:
  JobRequeue(store::Store& store, queue::Queue& queue, logging::Logger log)
      : store_(store), queue_(queue), log_(std::move(log)) {}
  int Once(const Context& ctx, Time now) const;
  // A pass every 60 s (the first after 60 s) until ctx ends.
  void Run(const Context& ctx) const;

 private:
  store::Store& store_;
  queue::Queue& queue_;
  logging::Logger log_;
};

}  // namespace vostrel::api
