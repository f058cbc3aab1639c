#pragma once
// Direct mode: the edge's questions answered from the database.
#include <memory>

#include "edge/handler.h"
#include "store/store.h"

namespace vostrel::edge {

// Monthly egress of a tenant without a plan row (the built-in "free" plan).
inline constexpr int64_t kFreePlanEgressBytes = 10737418240;

class DBResolver : public Resolver {
 public:
  explicit DBResolver(const store::Store* st) : st_(st) {}
  Result<std::string> AssetKeyHex(const Context& ctx, const Uuid& asset, const Uuid& tenant) override;
  Result<std::string> LiveKeyHex(const Context& ctx, const Uuid& stream, const Uuid& tenant) override;
  void MasterGroups(const Context& ctx, const Uuid& tenant, const Uuid& asset, std::vector<SubtitleRef>& subs,
                    std::vector<AudioGroupRef>& audio) override;
  Result<SubtitleRecord> Subtitle(const Context& ctx, const Uuid& tenant, const Uuid& subtitle,
                                  const Uuid& asset) override;
  unboundInfo Unbound(const Context& ctx, const Uuid& asset) override;
  Result<bool> EgressSpent(const Context& ctx, const Uuid& tenant) override;
  std::optional<NodeDelivery> NodeFor(const Context& ctx, std::string_view key) override;

 private:
  const store::Store* st_;
};

}  // namespace vostrel::edge
