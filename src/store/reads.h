#pragma once
// The handle a tenant read (Store::WithTenantRead) gets: the methods of
// Queries that only read, and nothing else, so a write inside a read does not
// compile. A method joins the list below only when its query is a plain
// SELECT; tests/store check every name against its query's text.
#include <array>
#include <string_view>

#include "store/queries.h"

// X(method): one line per method; the method and its query share the name.
#define VOSTREL_STORE_READS(X)   \
  X(AssetAnalytics)              \
  X(AssetAnalyticsByCountry)     \
  X(AssetAnalyticsByDevice)      \
  X(AssetRetention)              \
  X(CountSupportUnreadForTenant) \
  X(CountTenantAssets)           \
  X(DailyUsageBetween)           \
  X(DailyUsageSince)             \
  X(GetAsset)                    \
  X(GetAssetMaster)              \
  X(GetAssetAny)                 \
  X(GetPatreonLink)              \
  X(GetPlanCatalog)              \
  X(GetStoreFile)                \
  X(GetSubscriptionByTenant)     \
  X(GetTenantDomain)             \
  X(GetTenantPlan)               \
  X(ListAPIKeys)                 \
  X(ListAssetAudioTracks)        \
  X(ListAssetChildren)           \
  X(ListAssetFolders)            \
  X(ListAssets)                  \
  X(ListAuditEvents)             \
  X(ListDeliveriesForTenant)     \
  X(ListEncodingProfiles)        \
  X(ListEvents)                  \
  X(ListInvoices)                \
  X(ListJobs)                    \
  X(ListLibrary)                 \
  X(ListLiveStreams)             \
  X(ListPaymentRequests)         \
  X(ListPlanCatalog)             \
  X(ListRenditionOutputs)        \
  X(ListStreamKeys)              \
  X(ListSubtitles)               \
  X(ListTenantAllowedCodecs)     \
  X(ListUploadedAudioTracks)     \
  X(ListUsers)                   \
  X(ListWebhooks)                \
  X(StoreAssetAnalytics)         \
  X(StoreAssetByCountry)         \
  X(StoreAssetByDevice)          \
  X(StoreAssetDailyUTC)          \
  X(StoreCategoryStats)          \
  X(StoreFolderCounts)           \
  X(StoreTenantAnalytics)        \
  X(StoreTenantByCountry)        \
  X(StoreTenantByDevice)         \
  X(StoreTenantDailyUTC)         \
  X(StoreTenantTopFiles)         \
  X(SumTenantStorageBytes)       \
  X(SumUsageBetween)             \
  X(SumUsageSince)

namespace vostrel::store {

class ReadQueries : private Queries {
 public:
  explicit ReadQueries(const Queries& q) : Queries(q) {}

#define VOSTREL_STORE_READ_USING(name) using Queries::name;
  VOSTREL_STORE_READS(VOSTREL_STORE_READ_USING)
#undef VOSTREL_STORE_READ_USING

  using Queries::DecryptSecret;
  using Queries::OpenSecret;
};

// The names of the list, for the test that holds them to their queries.
inline constexpr auto kReadMethods = std::to_array<std::string_view>({
#define VOSTREL_STORE_READ_NAME(name) #name,
    VOSTREL_STORE_READS(VOSTREL_STORE_READ_NAME)
#undef VOSTREL_STORE_READ_NAME
});

}  // namespace vostrel::store
