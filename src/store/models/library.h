/*
 * Plain records that pass values between callers and the store's queries: one playback event going
 * in, view and retention figures coming out, and a filtered library listing with its rows. They
 * have no logic beyond what VOSTREL_FIELDS adds, which lists the members so that generic code can
 * walk a record. Params structs carry a query's inputs and Row structs one result each. Numbers
 * and flags start at zero or false, so a field nobody set looks the same as a real zero.
 */
#pragma once
// Records of the library listing and playback analytics.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct InsertPlaybackEventParams {
  Uuid tenant_id;
  Uuid asset_id;
  Uuid session_id;
  double position = 0;
  double watched = 0;
  int32_t rebuffers = 0;
  int32_t startup_ms = 0;
  std::string error;
  std::string country;
  std::string device;
  // A member missing from this list still compiles but is not seen by code that walks the record,
  // so a new field must be added in both places.
  VOSTREL_FIELDS(tenant_id, asset_id, session_id, position, watched, rebuffers, startup_ms, error, country, device)
};

struct AssetAnalyticsParams {
  Uuid tenant_id;
  Uuid asset_id;
  int32_t days = 0;
  VOSTREL_FIELDS(tenant_id, asset_id, days)
};
struct AssetAnalyticsByCountryParams {
  Uuid tenant_id;
  Uuid asset_id;
  int32_t days = 0;
  VOSTREL_FIELDS(tenant_id, asset_id, days)
};
struct AssetAnalyticsByDeviceParams {
  Uuid tenant_id;
  Uuid asset_id;
  int32_t days = 0;
  VOSTREL_FIELDS(tenant_id, asset_id, days)
};
struct AssetRetentionParams {
  Uuid tenant_id;
  Uuid asset_id;
  int32_t days = 0;
  double duration = 0;
  VOSTREL_FIELDS(tenant_id, asset_id, days, duration)
};

// The averages arrive as values of their own; nothing here derives them from views and
// total_watch_seconds or keeps them in step.
struct AssetAnalyticsRow {
  int64_t views = 0;
  double total_watch_seconds = 0;
  double avg_watch_seconds = 0;
  double avg_rebuffers = 0;
  double avg_startup_ms = 0;
  int64_t error_sessions = 0;
  VOSTREL_FIELDS(views, total_watch_seconds, avg_watch_seconds, avg_rebuffers, avg_startup_ms, error_sessions)
};
// Holds the bucket number without its width, so whoever labels the buckets must keep that
// knowledge from the request.
struct AssetRetentionRow {
  int32_t bucket = 0;
  int64_t sessions = 0;
  VOSTREL_FIELDS(bucket, sessions)
};
struct AssetAnalyticsByCountryRow {
  std::string country;
  int64_t views = 0;
  VOSTREL_FIELDS(country, views)
};
struct AssetAnalyticsByDeviceRow {
  std::string device;
  int64_t views = 0;
  VOSTREL_FIELDS(device, views)
};

struct ListLibraryParams {
  Uuid tenant_id;
  std::string type_filter;
  // An absent folder is distinct from any Uuid, so no reserved id is needed to leave it out.
  std::optional<Uuid> folder_id;
  int32_t limit = 0;
  int32_t offset = 0;
  bool active_only = false;
  VOSTREL_FIELDS(tenant_id, type_filter, folder_id, limit, offset, active_only)
};

struct ListLibraryRow {
  Uuid id;
  std::string name;
  std::string asset_type;
  // The optional fields of this row tell an unknown value from a real one: a size of 0 bytes is
  // not the same as no size, so test for a value before reading.
  std::optional<int64_t> size_bytes;
  std::optional<Uuid> folder_id;
  bool enabled = false;
  Time created_at{};
  std::string slug;
  std::optional<std::string> stream_status;
  std::optional<double> duration_secs;
  std::optional<int64_t> download_count;
  std::optional<int64_t> view_count;
  std::optional<std::string> content_type;
  bool has_output = false;
  std::optional<std::string> last_job_status;
  VOSTREL_FIELDS(id, name, asset_type, size_bytes, folder_id, enabled, created_at, slug, stream_status, duration_secs,
                 download_count, view_count, content_type, has_output, last_job_status)
};

}  // namespace vostrel::store
