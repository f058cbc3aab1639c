#pragma once
// The client of the API's edge broker: asset resolution (cached 300 s),
// IP-unbound lookups (negative answers cached too) and batched egress reports.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "edge/types.h"
#include "playgate/playgate.h"
#include "settingcache/settingcache.h"

namespace vostrel::httpc {
class Client;
}

namespace vostrel::edge {

struct StoreResolved;
struct StoreTokens;

// "edge-broker: status %d: %s" with the broker's status and whole body.
inline constexpr ErrorKind kBrokerStatus{"edge-broker: status"};

// The broker's word on the platform: the notice epoch and maintenance.
struct BrokerState {
  int64_t epoch = 0;
  settingcache::MaintenanceState maintenance;
};

// What the edge tells the broker about itself on every request: the
// operator's Edges page and its load-balancer configurations read them.
struct EdgeIdentity {
  std::string hostname;
  std::string version;
  std::string public_url;
};

// This host's name, this build's version and the given public base URL.
EdgeIdentity LocalEdgeIdentity(std::string public_url);

// Entries of each egress table kept while the broker cannot take them.
inline constexpr size_t kMaxPendingEgress = 50000;

// Egress that could never be reported: dropped at the bound of its table, or
// refused by the broker as such.
struct EgressDrops {
  int64_t items = 0, bytes = 0;
};

class BrokerClient : public Broker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  BrokerClient(std::string base_url, std::string token, std::chrono::seconds ttl = std::chrono::seconds(300),
               Clock now = nullptr, size_t max_pending = kMaxPendingEgress);
  ~BrokerClient() override;
  // Before the first request: later requests carry it as X-Edge-* headers.
  void Identify(EdgeIdentity id) { id_ = std::move(id); }

  Result<Resolved> Resolve(const Context& ctx, const std::string& asset, const std::string& token) override;
  UnboundInfo PublicResolve(const Context& ctx, const std::string& asset) override;
  void ReportEgress(const std::string& tenant, const std::string& asset, int64_t bytes) override;
  Result<storage::BackendPtr> Scoped(const std::string& url, const std::string& token) override;

  // The file store: one resolve per download, never cached; egress gathered
  // per (asset, country, device) and posted with the playback egress.
  Result<StoreResolved> StoreResolve(const Context& ctx, const std::string& id, const StoreTokens& t,
                                     const std::string& ip);
  void ReportStoreEgress(const std::string& asset, const std::string& country, const std::string& device, int64_t bytes,
                         bool real_download);

  // Whether the asset may play now (never cached here: see edge/playable.h).
  // A refusal is the broker's own status and reason; other statuses are errors.
  Result<playgate::Verdict> Playable(const Context& ctx, const std::string& asset);
  Result<BrokerState> State(const Context& ctx);
  // Drops the resolve answers kept, so that the next requests ask again.
  void Forget();

  void StartEgressFlusher(std::chrono::milliseconds period);
  // Stops the flusher after its final flush, or flushes at once when none runs.
  void Close();
  // Sends both egress tables. What the broker could not take (unreachable,
  // or a 408, 429 or 5xx answer) stays in its table for the next flush.
  void FlushEgress();
  EgressDrops Dropped() const;

 private:
  Result<std::pair<int, std::string>> post(const Context& ctx, const std::string& route, const std::string* body);

  std::string base_url_, token_;
  EdgeIdentity id_;
  std::chrono::seconds ttl_;
  Clock now_;
  std::unique_ptr<httpc::Client> http_;

  std::mutex mu_;
  std::map<std::string, std::pair<Resolved, std::chrono::steady_clock::time_point>> cache_;
  std::map<std::string, std::pair<UnboundInfo, std::chrono::steady_clock::time_point>> pub_cache_;

  struct EgressItem {
    std::string tenant, asset;
    int64_t bytes = 0;
  };
  struct StoreEgressItem {
    std::string asset, country, device;
    int64_t bytes = 0, downloads = 0;
  };
  // Guards both tables and the drop counts. A table holds at most
  // max_pending_ entries; a report or a batch given back that needs another
  // one is dropped and counted.
  mutable std::mutex egress_mu_;
  std::map<std::string, EgressItem> egress_;
  std::map<std::string, StoreEgressItem> store_egress_;
  size_t max_pending_;
  EgressDrops dropped_, dropped_logged_;
  void FlushStoreEgress();
  template <class Item>
  void send(std::map<std::string, Item> batch, std::map<std::string, Item>& table, const std::string& route);
  template <class Item>
  void GiveBack(std::map<std::string, Item>& table, std::map<std::string, Item> kept);
  void LogDrops();

  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool stop_ = false;
  std::thread flusher_;
};

// Decodes the broker's resolve answer.
Result<Resolved> DecodeResolved(std::string_view body);

}  // namespace vostrel::edge
