/*
 * Keeps node health current by listing the nodes, probing them one after another and passing each
 * result to the updater. The poller knows nothing of transport or storage, which come in as
 * functions. HTTPProbe asks an agent over the network, while ParentAwareProbe answers for the
 * host's own record and leaves the other nodes to the probe it wraps. A probe has no error
 * channel: failure is a default NodeHealth, unhealthy with zero figures.
 */
#include "storage/health.h"

#include <sys/statvfs.h>

#include "base/strings.h"
#include "storage/agent.h"
#include "storage/curlio.h"
#include "storage/factory.h"
#include "wire/json.h"

namespace vostrel::storage {

int HealthPoller::PollOnce(const Context& ctx) const {
  auto nodes = list(ctx);
  if (!nodes) return 0;
  for (auto& n : *nodes) {
    NodeHealth h = probe(ctx, n);
    (void)update(ctx, n.id, h);  // the next poll writes again
  }
  return static_cast<int>(nodes->size());
}

void HealthPoller::Run(const Context& ctx, std::chrono::nanoseconds interval) const {
  using Clock = Context::Clock;
  auto next = Clock::now() + interval;
  PollOnce(ctx);
  if (interval <= std::chrono::nanoseconds::zero()) return;  // no ticker without a period
  while (!ctx.Done()) {
    auto now = Clock::now();
    // With a 10 s interval, a pass begun at 10 and ending at 47 finds next at 20: there is no
    // sleep, next moves to 50, and the pass starts at 47.
    if (now < next && !ctx.Sleep(next - now)) return;
    // Ticks missed during a long pass collapse into one.
    now = Clock::now();
    while (next <= now) next += interval;
    PollOnce(ctx);
  }
}

namespace {
struct HealthBody {
  int64_t disk_total = 0;
  int64_t disk_used = 0;
  int64_t disk_free = 0;
  VOSTREL_FIELDS(disk_total, disk_used, disk_free)
};

}  // namespace

HealthProbe HTTPProbe(std::chrono::nanoseconds timeout) {
  return [timeout](const Context& parent, const PollNode& n) -> NodeHealth {
    if (n.kind != "agent" || n.url.empty()) return NodeHealth{true, 0, 0, 0};
    // Each probe has a client of its own: no connection is shared with storage traffic.
    auto client = NewMTLSClient(AgentConfig{n.url, n.client_cert, n.client_key, n.ca_cert});
    if (!client) return {};
    auto [ctx, cancel] = parent.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(timeout));
    CurlRequest rq;
    rq.url = std::string(TrimSlashes(n.url)) + "/healthz";
    auto resp = (*client)->Open(ctx, rq);
    NodeHealth out;
    if (resp) {
      auto body = ReadAll(**resp, 1 << 20);
      (void)(*resp)->Close();  // a read body has nothing left to report
      HealthBody hb;
      // A 200 alone isn't enough: the body must also arrive whole, within 1 MiB, and decode.
      if ((*resp)->status == 200 && body && wire::DecodeBody(*body, hb)) {
        out = NodeHealth{true, hb.disk_total, hb.disk_used, hb.disk_free};
      }
    }
    cancel();
    return out;
  };
}

HealthProbe ParentAwareProbe(HealthProbe remote, const BackendConfig& primary, std::chrono::nanoseconds timeout) {
  HealthProbe own;
  if (primary.backend == "s3") {
    own = [](const Context&, const PollNode&) { return NodeHealth{true, 0, 0, 0}; };
  } else if (primary.backend == "agent") {
    auto probe = HTTPProbe(timeout);
    PollNode agent{
        Uuid(), "agent", primary.agent.url, primary.agent.client_cert, primary.agent.client_key, primary.agent.ca_cert};
    // The node's own URL and certificates are ignored in favour of the primary's settings.
    own = [probe, agent](const Context& ctx, const PollNode&) { return probe(ctx, agent); };
  } else {
    // Copied because the returned probe may outlive primary.
    std::string root = primary.local_root;
    own = [root](const Context&, const PollNode&) -> NodeHealth {
      struct statvfs s;
      if (::statvfs(root.c_str(), &s) != 0) return {};
      auto total = static_cast<int64_t>(s.f_blocks * s.f_frsize);
      auto free = static_cast<int64_t>(s.f_bavail * s.f_frsize);
      // Used counts from f_bfree and free from f_bavail, which leaves out blocks reserved for
      // root, so the two may not add up to total: of 1000 blocks with 300 free and 250 available,
      // 700 are used and 250 free.
      auto used = static_cast<int64_t>((s.f_blocks - s.f_bfree) * s.f_frsize);
      return NodeHealth{true, total, used, free};
    };
  }
  return [remote = std::move(remote), own](const Context& ctx, const PollNode& n) {
    return n.parent ? own(ctx, n) : remote(ctx, n);
  };
}

}  // namespace vostrel::storage
