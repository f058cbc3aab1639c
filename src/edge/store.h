#pragma once
// The edge's file-store download, GET /store/dl/{id}: the access decision
// (from the API's edge broker, or in direct mode from the database), the
// embed check, single byte ranges, an optional rate limit, and a report of
// the bytes sent and whether they made a genuine download. Where the answer
// comes from sits behind StoreSource, one per mode.
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "edge/gates.h"
#include "edge/types.h"
#include "filestore/download.h"
#include "http/mux.h"
#include "storage/backend.h"

namespace vostrel::edge {

class BrokerClient;

// Where a shared file lies and how it may be sent.
struct StoreResolved {
  std::string storage_url, storage_token, object_key, content_type, filename, tenant_id, asset_id;
  int64_t size_bytes = 0;    // 0 or less: unknown
  int64_t throttle_bps = 0;  // 0 or less: no limit
  bool hotlink_enabled = false, embed_enabled = false;
  std::string embed_domains;
};
Result<StoreResolved> DecodeStoreResolved(std::string_view body);

struct StoreTokens {
  std::string pt, ct, dt;
  // The visitor's download session has counted a download not yet wholly
  // sent: its ranges go on past a download limit that count reached.
  bool owed = false;
};

// What one download sent.
struct StoreEgress {
  std::string asset, tenant, country, device;
  int64_t bytes = 0;
  bool real_download = false;
};

class StoreSource {
 public:
  virtual ~StoreSource() = default;
  // A refusal carries its HTTP status (Error::status() above 0); any other
  // error means the source could not answer.
  virtual Result<StoreResolved> Resolve(const Context& ctx, const std::string& id, const StoreTokens& t,
                                        const std::string& ip) = 0;
  // The backend that holds the object.
  virtual Result<storage::BackendPtr> Storage(const Context& ctx, const StoreResolved& r) = 0;
  // Must not block for long: reports go into aggregates or short writes.
  virtual void Report(const Context& ctx, const StoreEgress& e) = 0;
};

class StoreDownloads {
 public:
  // REQUIRES: src is not null.
  StoreDownloads(const Gates& g, std::shared_ptr<StoreSource> src, std::string cdn_secret)
      : g_(g), src_(std::move(src)), cdn_secret_(std::move(cdn_secret)) {}
  // GET /store/dl/{id} and its OPTIONS twin.
  Status Register(http::Mux& mux);
  // The same routes on an edge built without shared files: past the gates
  // they answer 502 "store offload requires broker mode".
  static Status RegisterUnserved(http::Mux& mux, const Gates& g);
  void Serve(http::ResponseWriter& w, http::Request& r);

 private:
  static Status RegisterRoute(http::Mux& mux, const Gates& g, http::Handler serve);

  const Gates& g_;
  std::shared_ptr<StoreSource> src_;
  std::string cdn_secret_;
  // Bytes sent per download session, kept as long as a landing token lives.
  filestore::DownloadSessions sessions_{std::chrono::hours(1)};
};

// Broker mode: the broker's store resolve and store egress report.
class BrokerStoreSource : public StoreSource {
 public:
  explicit BrokerStoreSource(std::shared_ptr<BrokerClient> b) : b_(std::move(b)) {}
  Result<StoreResolved> Resolve(const Context& ctx, const std::string& id, const StoreTokens& t,
                                const std::string& ip) override;
  Result<storage::BackendPtr> Storage(const Context& ctx, const StoreResolved& r) override;
  void Report(const Context& ctx, const StoreEgress& e) override;

 private:
  std::shared_ptr<BrokerClient> b_;
};

// The country of the geo headers, only when a CDN secret set on the edge is
// matched by X-Edge-Auth (without a secret they are taken as they come).
std::string TrustedCountry(const http::Request& r, std::string_view cdn_secret);
// The first usable two-letter code of the geo headers, upper-cased; "" for none.
std::string ParseGeoHeaders(const http::Request& r);
// "tv", "mobile", "desktop" or "unknown".
std::string EdgeDevice(std::string_view user_agent);

}  // namespace vostrel::edge
