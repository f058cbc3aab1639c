#pragma once
// Where an edge's answers come from, chosen once when it is built: the
// database and the installation's storage (direct mode), or the API's edge
// broker and the scoped storage it names (broker mode). The routes ask the
// source and never the mode. A source returns data, or an Error the route
// answers with; it never writes the answer. Calls given the request read
// its context, its token and the embedding page from it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/expiring.h"
#include "edge/caches.h"
#include "edge/objects.h"
#include "edge/options.h"
#include "edge/types.h"
#include "http/request.h"

namespace vostrel::edge {

class Gates;

// An asset's backing: the broker's answer (empty in direct mode) and the
// storage its objects are read from.
struct Backing {
  Resolved res;
  storage::BackendPtr backend;
};

// How an object goes out: proxied from backend, or redirected to a URL.
struct Placement {
  storage::BackendPtr backend;
  std::string redirect;  // set: a 302 there for an object of size bytes
  int64_t size = 0;
};

// A subtitle's file name beside its playlist, and its asset's duration.
struct SubtitleFile {
  std::string ref;
  double duration = 0;
};

// A source's error is a Refusal, whose status() and message() are the
// answer's status and text as http::Error sends them, or, from a lookup
// asked not to wait, kNotKept.
inline constexpr ErrorKind kNotKept{"edge: answer not kept"};

// Whether a lookup may wait on the database, the broker or a storage node.
// kNo answers from what is kept or fails with kNotKept: the route then
// moves the request to a worker (http::HandOff) and asks again with kYes.
enum class Wait { kNo, kYes };

class Source {
 public:
  explicit Source(const Options& o);
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Whether a route whose lookups are kept may start on the I/O thread.
  virtual bool StartsInline() const = 0;
  // The asset's backing for a token.
  virtual Result<Backing> Back(const Context& ctx, const std::string& asset, const std::string& token) = 0;
  // How key goes out.
  virtual Result<Placement> Place(const http::Request& r, const std::string& asset, const std::string& key,
                                  Wait wait) = 0;
  // The storage an IP-unbound answer names.
  virtual Result<storage::BackendPtr> UnboundBackend(const UnboundInfo& info) = 0;
  // Whether the asset's playback is bound to the viewer's address (a media
  // playlist's segment URLs then carry the token).
  virtual Result<bool> IPBound(const Context& ctx, const std::string& asset, const Resolved& res, Wait wait) = 0;
  // The master playlist's subtitle and audio groups, and the asset's
  // duration in res (the broker's answer holds it; the database is asked here).
  virtual void Master(const Context& ctx, const std::string& tenant, const std::string& asset, Resolved& res,
                      std::vector<SubtitleRef>& subs, std::vector<AudioGroupRef>& audio) = 0;
  // The key the token opens, and whether no shared cache may keep it.
  virtual Result<std::pair<std::string, bool>> Key(const http::Request& r, const std::string& asset, const Uuid& aid,
                                                   const Uuid& tid, Wait wait) = 0;
  // The key a licence request gets (never kept at the edge).
  virtual Result<std::string> LicenceKey(const http::Request& r, const std::string& asset, const Uuid& aid,
                                         const Uuid& tid) = 0;
  // The asset's download state; nullopt keeps the clear downloads shut.
  virtual std::optional<playtoken::DownloadState> Downloads(const Context& ctx, const std::string& tenant,
                                                            const std::string& asset, const std::string& token) = 0;
  virtual Result<SubtitleFile> Subtitle(const http::Request& r, const std::string& asset, const std::string& sub,
                                        const Uuid& tid, const Uuid& sid, const Uuid& aid) = 0;
  // Why the embedding page may not play the asset, or "".
  virtual std::string HotlinkBlocked(const http::Request& r, const Resolved& res) const = 0;
  // True when the tenant's egress is spent (errors fail open).
  virtual bool EgressBlocked(const Context& ctx, std::string_view tenant) const = 0;
  virtual void MeterEgress(const std::string& tenant, const std::string& asset, int64_t bytes) const = 0;

  // Whether the asset plays without a valid token (Unbound), and with what; kept.
  Result<UnboundInfo> Unbound(const Context& ctx, const std::string& asset, Wait wait);

 protected:
  virtual UnboundInfo AskUnbound(const Context& ctx, const std::string& asset) = 0;

 private:
  UnboundCache unbound_;
};

// The source the options name: broker mode when a broker is given.
std::unique_ptr<Source> NewSource(const Options& o, const Gates& gates);

// Direct mode: the database (through Resolver) and the installation's storage.
class DirectSource : public Source {
 public:
  // REQUIRES: o.resolver, o.backend and o.record_egress set (the handler
  // gives an edge built without them empty ones).
  DirectSource(const Options& o, const Gates& gates);
  bool StartsInline() const override { return true; }
  Result<Backing> Back(const Context& ctx, const std::string& asset, const std::string& token) override;
  Result<Placement> Place(const http::Request& r, const std::string& asset, const std::string& key, Wait wait) override;
  Result<storage::BackendPtr> UnboundBackend(const UnboundInfo& info) override;
  Result<bool> IPBound(const Context& ctx, const std::string& asset, const Resolved& res, Wait wait) override;
  void Master(const Context& ctx, const std::string& tenant, const std::string& asset, Resolved& res,
              std::vector<SubtitleRef>& subs, std::vector<AudioGroupRef>& audio) override;
  Result<std::pair<std::string, bool>> Key(const http::Request& r, const std::string& asset, const Uuid& aid,
                                           const Uuid& tid, Wait wait) override;
  Result<std::string> LicenceKey(const http::Request& r, const std::string& asset, const Uuid& aid,
                                 const Uuid& tid) override;
  std::optional<playtoken::DownloadState> Downloads(const Context& ctx, const std::string& tenant,
                                                    const std::string& asset, const std::string& token) override;
  Result<SubtitleFile> Subtitle(const http::Request& r, const std::string& asset, const std::string& sub,
                                const Uuid& tid, const Uuid& sid, const Uuid& aid) override;
  std::string HotlinkBlocked(const http::Request& r, const Resolved& res) const override;
  bool EgressBlocked(const Context& ctx, std::string_view tenant) const override;
  void MeterEgress(const std::string& tenant, const std::string& asset, int64_t bytes) const override;

 protected:
  UnboundInfo AskUnbound(const Context& ctx, const std::string& asset) override;

 private:
  // The lookups kept for decision_ttl; one not kept fails with kNotKept
  // unless it may wait.
  Result<std::optional<NodeDelivery>> NodeFor(const Context& ctx, const std::string& key, Wait wait);
  Result<std::string> AssetKeyHex(const Context& ctx, const Uuid& asset, const Uuid& tenant, Wait wait);

  const Gates& gates_;
  std::shared_ptr<Resolver> resolver_;
  storage::BackendPtr backend_;
  std::function<void(const Uuid& tenant, const std::string& asset, int64_t bytes)> record_egress_;
  bool keep_;  // decision_ttl > 0
  // Keyed by the key's "t/<tenant>/<kind>/<id>" prefix, and by tenant and asset
  // (the tenant is the token's, and the row-level check reads under it).
  ExpiringMap<std::string, std::optional<NodeDelivery>> nodes_;
  ExpiringMap<TenantAsset, std::string> keys_;
};

// Broker mode: the API's edge broker and the scoped storage it names.
class BrokerSource : public Source {
 public:
  explicit BrokerSource(const Options& o);
  bool StartsInline() const override { return false; }
  Result<Backing> Back(const Context& ctx, const std::string& asset, const std::string& token) override;
  Result<Placement> Place(const http::Request& r, const std::string& asset, const std::string& key, Wait wait) override;
  Result<storage::BackendPtr> UnboundBackend(const UnboundInfo& info) override;
  Result<bool> IPBound(const Context& ctx, const std::string& asset, const Resolved& res, Wait wait) override;
  void Master(const Context& ctx, const std::string& tenant, const std::string& asset, Resolved& res,
              std::vector<SubtitleRef>& subs, std::vector<AudioGroupRef>& audio) override;
  Result<std::pair<std::string, bool>> Key(const http::Request& r, const std::string& asset, const Uuid& aid,
                                           const Uuid& tid, Wait wait) override;
  Result<std::string> LicenceKey(const http::Request& r, const std::string& asset, const Uuid& aid,
                                 const Uuid& tid) override;
  std::optional<playtoken::DownloadState> Downloads(const Context& ctx, const std::string& tenant,
                                                    const std::string& asset, const std::string& token) override;
  Result<SubtitleFile> Subtitle(const http::Request& r, const std::string& asset, const std::string& sub,
                                const Uuid& tid, const Uuid& sid, const Uuid& aid) override;
  std::string HotlinkBlocked(const http::Request& r, const Resolved& res) const override;
  bool EgressBlocked(const Context&, std::string_view) const override { return false; }
  void MeterEgress(const std::string& tenant, const std::string& asset, int64_t bytes) const override;

 protected:
  UnboundInfo AskUnbound(const Context& ctx, const std::string& asset) override;

 private:
  // The resolve answer for r's token with its scoped storage, unless the
  // embedding page may not play the asset (a 403 refusal).
  Result<Backing> ResolveChecked(const http::Request& r, const std::string& asset);
  std::shared_ptr<Broker> broker_;
  std::shared_ptr<ObjectCache> segments_;
};

}  // namespace vostrel::edge
