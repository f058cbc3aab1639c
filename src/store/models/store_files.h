/*
 * Carries values between callers and the file-store queries as plain structs: the Params types
 * hold what goes into a query, while StoreFile and the Row types hold what comes back. Each struct
 * repeats its members in a VOSTREL_FIELDS list in declaration order, so a new member goes into
 * both. A download enters as one InsertStoreDownloadEventParams, and the analytics rows give
 * downloads and bytes back per file, tenant, country, device or day. Several tenant names are
 * aliases of asset types, so changing one changes both.
 */
#pragma once
// Records of file-store files and their download analytics.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct StoreFile {
  Uuid asset_id{};
  Uuid tenant_id{};
  std::string content_type{};
  std::string original_filename{};
  int64_t download_count = 0;
  int64_t view_count = 0;
  std::optional<Time> last_download_at{};
  std::optional<Time> expires_at{};
  bool hotlink_enabled = false;
  bool grab_enabled = false;
  std::string password_hash{};
  // None and 0 stay distinct here; a plain integer would have to give up one number to say that
  // nothing is set.
  std::optional<int64_t> max_downloads{};
  std::string object_key{};
  VOSTREL_FIELDS(asset_id, tenant_id, content_type, original_filename, download_count, view_count, last_download_at,
                 expires_at, hotlink_enabled, grab_enabled, password_hash, max_downloads, object_key)
};

struct GetStoreAssetRow {
  std::string asset_type{};
  bool enabled = false;
  // Optional, so a size that is not known is not mistaken for an empty file of 0 bytes.
  std::optional<int64_t> size_bytes{};
  std::optional<Uuid> storage_node_id{};
  VOSTREL_FIELDS(asset_type, enabled, size_bytes, storage_node_id)
};

// Has the two ids that DeleteExpiredStoreAssetParams takes; asset_id goes into its id member.
struct ListExpiredStoreFilesRow {
  Uuid asset_id{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(asset_id, tenant_id)
};

struct ListExpiredStoreFilesForTenantRow {
  Uuid id{};
  std::string name{};
  std::optional<int64_t> size_bytes{};
  std::optional<Time> expires_at{};
  VOSTREL_FIELDS(id, name, size_bytes, expires_at)
};

struct StoreCategoryStatsRow {
  std::string category{};
  int64_t file_count = 0;
  // Byte totals need 64 bits: an int32_t ends at 2,147,483,647, so files adding up to 2 GiB would
  // already overflow it.
  int64_t total_bytes = 0;
  VOSTREL_FIELDS(category, file_count, total_bytes)
};

struct StoreFolderCountsRow {
  Uuid folder_id{};
  int64_t file_count = 0;
  VOSTREL_FIELDS(folder_id, file_count)
};

struct StoreAssetAnalyticsRow {
  int64_t downloads = 0;
  int64_t total_bytes = 0;
  VOSTREL_FIELDS(downloads, total_bytes)
};

struct StoreTenantAnalyticsRow {
  int64_t downloads = 0;
  int64_t total_bytes = 0;
  int64_t files_downloaded = 0;
  VOSTREL_FIELDS(downloads, total_bytes, files_downloaded)
};

// The tenant-wide breakdown uses this same type through the alias below, so functions cannot be
// overloaded on the two names.
struct StoreAssetByCountryRow {
  std::string country{};
  int64_t downloads = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(country, downloads, bytes)
};
using StoreTenantByCountryRow = StoreAssetByCountryRow;

struct StoreAssetByDeviceRow {
  std::string device{};
  int64_t downloads = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(device, downloads, bytes)
};
using StoreTenantByDeviceRow = StoreAssetByDeviceRow;

struct StoreAssetDailyRow {
  Time day{};
  int64_t downloads = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(day, downloads, bytes)
};
using StoreTenantDailyRow = StoreAssetDailyRow;

struct StoreTenantTopFilesRow {
  Uuid asset_id{};
  std::string title{};
  int64_t downloads = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(asset_id, title, downloads, bytes)
};

struct CreateStoreFileParams {
  Uuid asset_id{};
  Uuid tenant_id{};
  std::string content_type{};
  std::string original_filename{};
  VOSTREL_FIELDS(asset_id, tenant_id, content_type, original_filename)
};

// Adds object_key to the members of CreateStoreFileParams. The two are unrelated types, so a
// member added to one has to be added to the other by hand.
struct CreateStoreFileWithKeyParams {
  Uuid asset_id{};
  Uuid tenant_id{};
  std::string content_type{};
  std::string original_filename{};
  std::string object_key{};
  VOSTREL_FIELDS(asset_id, tenant_id, content_type, original_filename, object_key)
};

struct GetStoreAssetParams {
  Uuid id{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(id, tenant_id)
};

struct TouchStoreFileDownloadParams {
  Uuid asset_id{};
  // Has no other default than none, so a caller that forgets to set it asks for the expiry to be
  // cleared.
  std::optional<Time> expires_at;  // none clears the expiry
  VOSTREL_FIELDS(asset_id, expires_at)
};

// The flags and the hash have no unset state: a caller changing one setting fills in the others
// too, or they go out as false and empty.
struct SetStoreFileShareParams {
  Uuid asset_id{};
  bool hotlink_enabled = false;
  bool grab_enabled = false;
  std::string password_hash{};
  std::optional<int64_t> max_downloads{};
  VOSTREL_FIELDS(asset_id, hotlink_enabled, grab_enabled, password_hash, max_downloads)
};

struct ListExpiredStoreFilesForTenantParams {
  Uuid tenant_id{};
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};

// Holds no time, so a caller cannot choose the moment an event is recorded under.
struct InsertStoreDownloadEventParams {
  Uuid tenant_id{};
  Uuid asset_id{};
  std::string country{};
  std::string device{};
  int64_t bytes = 0;
  VOSTREL_FIELDS(tenant_id, asset_id, country, device, bytes)
};

// One file within a window of days.
struct StoreAssetAnalyticsParams {
  Uuid tenant_id{};
  Uuid asset_id{};
  int32_t days = 0;
  VOSTREL_FIELDS(tenant_id, asset_id, days)
};
using StoreAssetByCountryParams = StoreAssetAnalyticsParams;
using StoreAssetByDeviceParams = StoreAssetAnalyticsParams;
using StoreAssetDailyParams = StoreAssetAnalyticsParams;

// All the tenant's files within a window of days.
struct StoreTenantAnalyticsParams {
  // The top-files query shares this type, so its caller picks the window but has no member for how
  // many files to return.
  Uuid tenant_id{};
  int32_t days = 0;
  VOSTREL_FIELDS(tenant_id, days)
};
using StoreTenantByCountryParams = StoreTenantAnalyticsParams;
using StoreTenantByDeviceParams = StoreTenantAnalyticsParams;
using StoreTenantDailyParams = StoreTenantAnalyticsParams;
using StoreTenantTopFilesParams = StoreTenantAnalyticsParams;

}  // namespace vostrel::store
