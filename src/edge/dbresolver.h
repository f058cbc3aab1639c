#pragma once
// Direct mode: the edge's questions answered from the database.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "edge/types.h"
#include "store/store.h"

namespace vostrel::edge {

// Monthly egress of a tenant without a plan row (the built-in "free" plan).
inline constexpr int64_t kFreePlanEgressBytes = 10737418240;

class DBResolver : public Resolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // node_ttl: how long the storage node of an asset or stream is kept, so
  // that segment requests do not each ask the database (0: not kept).
  explicit DBResolver(const store::Store* st, std::chrono::milliseconds node_ttl = std::chrono::seconds(30),
                      Clock now = nullptr)
      : st_(st), node_ttl_(node_ttl), now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}
  Result<std::string> AssetKeyHex(const Context& ctx, const Uuid& asset, const Uuid& tenant) override;
  Result<std::string> LiveKeyHex(const Context& ctx, const Uuid& stream, const Uuid& tenant) override;
  void Master(const Context& ctx, const Uuid& tenant, const Uuid& asset, std::vector<SubtitleRef>& subs,
              std::vector<AudioGroupRef>& audio, double& duration_secs) override;
  Result<SubtitleRecord> Subtitle(const Context& ctx, const Uuid& tenant, const Uuid& subtitle,
                                  const Uuid& asset) override;
  UnboundInfo Unbound(const Context& ctx, const Uuid& asset) override;
  Result<bool> EgressSpent(const Context& ctx, const Uuid& tenant) override;
  std::optional<NodeDelivery> NodeFor(const Context& ctx, std::string_view key) override;
  Result<playtoken::DownloadState> Downloads(const Context& ctx, const Uuid& tenant, const Uuid& asset) override;

 private:
  std::optional<NodeDelivery> LookupNode(const Context& ctx, const Uuid& tenant, bool asset, const Uuid& id);

  const store::Store* st_;
  std::chrono::milliseconds node_ttl_;
  Clock now_;
  struct NodeEntry {
    std::optional<NodeDelivery> node;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex node_mu_;
  std::unordered_map<std::string, NodeEntry> nodes_;  // "a"/"l" + id text
};

}  // namespace vostrel::edge
