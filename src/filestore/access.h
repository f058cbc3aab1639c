#pragma once
// The one rule that decides whether a public download of a shared file may
// go ahead, used by the API's download route, the edge broker's resolve and
// a direct-mode edge alike. Refusals in the order they are tested:
//   404 not_found, 410 expired, 403 landing_required, 401 password_required,
//   410 max_downloads, 403 challenge_required, 402 transfer_blocked.
// It keeps no state: it judges the rows its caller read just before.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/expiring.h"
#include "base/time.h"
#include "base/uuid.h"
#include "filestore/gate.h"
#include "store/models/store_files.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::plans {
class Service;
}

namespace vostrel::filestore {

struct Decision {
  bool allow = false;
  int status = 0;
  std::string code{};
  int64_t throttle_bps = 0;  // 0: full speed
  int32_t expiry_days = 0;   // of the tenant's plan; 0: downloads do not extend expiry
};

struct Tokens {
  std::string pt{}, ct{}, dt{};
};

// What the post gates read beyond the rows: the abuse ratio setting and the
// tenant's transfer allowance.
class AccessEnv {
 public:
  struct Transfer {
    bool exceeded = false;
    std::string over_cap_mode{};
    int64_t throttle_bps = 0;
    int32_t expiry_days = 0;
  };
  virtual ~AccessEnv() = default;
  // "store.abuse_ratio": a positive integer, 3 otherwise.
  virtual int64_t AbuseRatio(const Context& ctx) const = 0;
  // Failures count as not exceeded, no expiry.
  virtual Transfer TransferOf(const Context& ctx, const Uuid& tenant) const = 0;
};

// The database-backed environment; without plans nothing counts as used up.
// With keep above zero it keeps each tenant's transfer answer, and the abuse
// ratio, for keep (failed reads are never kept): a download path then reads
// them once per keep instead of once per download. A tenant reaching its cap
// is noticed up to keep late, on top of the egress metering's own delay.
class StoreAccessEnv : public AccessEnv {
 public:
  StoreAccessEnv(const store::Store& store, const plans::Service* plans, std::chrono::nanoseconds keep = {})
      : store_(store), plans_(plans), keep_(keep), transfers_(keep), ratio_(keep, 1) {}
  int64_t AbuseRatio(const Context& ctx) const override;
  Transfer TransferOf(const Context& ctx, const Uuid& tenant) const override;

 private:
  Result<Transfer> ReadTransfer(const Context& ctx, const Uuid& tenant) const;

  const store::Store& store_;
  const plans::Service* plans_;
  const std::chrono::nanoseconds keep_;
  // Locked inside; filled only when keep_ is above zero.
  mutable ExpiringMap<Uuid, Transfer> transfers_;
  mutable ExpiringMap<int, int64_t> ratio_;  // one key: 0
};

// A platform setting read as a positive JSON integer; def otherwise.
int64_t IntSetting(const Context& ctx, const store::Store& store, const std::string& key, int64_t def);
// A setting's text as a positive JSON integer; def otherwise.
int64_t PositiveInt(std::string_view text, int64_t def);

inline constexpr int64_t kDefaultAbuseRatio = 3;
inline constexpr int64_t kDefaultPowDifficulty = 18;

// Whether the file is downloaded so much more often than its page is seen
// that a challenge is due (views 0 never are).
bool ChallengeDue(const store::StoreFile& f, int64_t ratio);

// Steps 1 to 5. gate may be null (every token check then refuses).
Decision Phase1(const Gate* gate, const std::string& ip, const Tokens& t, const Uuid& file, const store::StoreFile& f,
                const store::GetStoreAssetRow& asset, Time now);
// Step 5 alone: a refusal, or none.
std::optional<Decision> MaxDownloads(const store::StoreFile& f);
// Steps 6 and 7, with the throttle and expiry days of an allowed download.
Decision PostGates(const Context& ctx, const AccessEnv& env, const Gate* gate, const std::string& ip,
                   const std::string& ct, const Uuid& file, const store::StoreFile& f);
// The whole rule.
Decision Decide(const Context& ctx, const AccessEnv& env, const Gate* gate, const std::string& ip, const Tokens& t,
                const Uuid& file, const store::StoreFile& f, const store::GetStoreAssetRow& asset, Time now);

// Counts one genuine download in the file's tenant transaction: the download
// count rises by one, the expiry moves to now + expiry_days (cleared for 0)
// when the last counted download is over 24 hours old, and n events of
// bytes / n each are written (n below 1 counts as 1).
Status RecordDownload(const Context& ctx, const store::Store& store, const Uuid& tenant, const Uuid& asset,
                      const std::string& country, const std::string& device, int64_t bytes, int64_t n,
                      int32_t expiry_days);

}  // namespace vostrel::filestore
