/*
 * Carries jobs, their rendition outputs and the asset keys between callers and the store. A job is
 * created with a status, then started, moved along by progress and ended by completion, failure or
 * cancelling; a Params type exists for each of these steps. Outputs and keys hang on the asset and
 * not on the job, so a later job for the same asset meets the same ones.
 */
#pragma once
// Records of jobs, rendition outputs and asset keys.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/codec.h"

namespace vostrel::store {

struct Job {
  Uuid id;
  Uuid tenant_id;
  Uuid asset_id;
  std::string type;
  std::string status;
  int32_t progress = 0;
  std::string preset;
  std::string output_key;
  std::string error;
  int32_t attempts = 0;
  Time created_at{};
  Time updated_at{};
  // Both ids are optional: a job can rely on preset without a profile and need not concern a
  // single audio track.
  std::optional<Uuid> profile_id;
  std::optional<Uuid> audio_track_id;
  VOSTREL_FIELDS(id, tenant_id, asset_id, type, status, progress, preset, output_key, error, attempts, created_at,
                 updated_at, profile_id, audio_track_id)
};

// A job as the list shows it: with its asset's name ("" once the asset is gone).
struct ListJobsRow : Job {
  // The list below spells out Job's members again before this one, so a member added to Job needs
  // adding here as well.
  std::string asset_name;
  VOSTREL_FIELDS(id, tenant_id, asset_id, type, status, progress, preset, output_key, error, attempts, created_at,
                 updated_at, profile_id, audio_track_id, asset_name)
};

struct RenditionOutput {
  Uuid id;
  Uuid asset_id;
  Uuid tenant_id;
  std::string name;
  int32_t height = 0;
  int64_t bytes = 0;
  Time created_at{};
  // Comes after created_at, while InsertRenditionOutputParams has it straight after bytes.
  std::string codec;
  VOSTREL_FIELDS(id, asset_id, tenant_id, name, height, bytes, created_at, codec)
};

struct GetAssetKeyRow {
  // Hex text takes two characters for one byte, so a 16-byte value is 32 characters long. Key and
  // IV are both strings, so keep their order.
  std::string key_hex;
  std::string iv_hex;
  VOSTREL_FIELDS(key_hex, iv_hex)
};

struct GetJobProfileRow {
  std::string kind;
  // Kept as raw JSON, so the caller has to parse the renditions before using them.
  store::RawJSON renditions;
  bool per_title = false;
  VOSTREL_FIELDS(kind, renditions, per_title)
};

struct CreateJobParams {
  Uuid tenant_id;
  Uuid asset_id;
  std::string type;
  std::string status;
  std::string preset;
  std::optional<Uuid> profile_id;
  std::optional<Uuid> audio_track_id;
  VOSTREL_FIELDS(tenant_id, asset_id, type, status, preset, profile_id, audio_track_id)
};
struct GetJobParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct ListJobsParams {
  Uuid tenant_id;
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};
struct ListQueuedJobsBeforeParams {
  // A cut-off time without a tenant, which suits a sweep for jobs that have waited too long in the
  // queue across tenants. For a wait of 10 minutes at 12:00, pass 11:50.
  Time before{};
  int32_t limit = 0;
  VOSTREL_FIELDS(before, limit)
};
struct SetJobProgressParams {
  Uuid id;
  int32_t progress = 0;
  // The tenant is last in the progress, status, completion and failure records, but second in the
  // ones that hold just two ids.
  Uuid tenant_id;
  VOSTREL_FIELDS(id, progress, tenant_id)
};
struct SetJobStatusParams {
  Uuid id;
  std::string status;
  std::string error;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, status, error, tenant_id)
};
struct CompleteJobParams {
  Uuid id;
  // Completion brings the output key and no status text, as the call itself says what happened.
  std::string output_key;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, output_key, tenant_id)
};
struct FailJobParams {
  Uuid id;
  std::string error;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, error, tenant_id)
};
// Addresses jobs by asset instead of by id, so one call can reach several. The error is last here,
// whereas FailJobParams ends with the tenant.
struct FailAssetJobsParams {
  Uuid asset_id;
  Uuid tenant_id;
  std::string error;
  VOSTREL_FIELDS(asset_id, tenant_id, error)
};
struct CancelJobParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct StartJobParams {
  Uuid id;
  Uuid tenant_id;
  // Tells an ordinary start from taking over a job that was started before. It starts false, so a
  // takeover has to be stated.
  bool reclaimed = false;
  VOSTREL_FIELDS(id, tenant_id, reclaimed)
};
struct RequeueJobParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct DeleteJobParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
// Carries no number, so the caller asks for a step up and need not read the current count first.
struct IncrJobAttemptsParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct GetJobProfileParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
// Replacing an asset's outputs means deleting by this pair first and then inserting the new ones;
// otherwise old renditions would remain listed beside them.
struct DeleteRenditionOutputsParams {
  Uuid asset_id;
  Uuid tenant_id;
  VOSTREL_FIELDS(asset_id, tenant_id)
};
struct InsertRenditionOutputParams {
  Uuid asset_id;
  Uuid tenant_id;
  std::string name;
  int32_t height = 0;
  int64_t bytes = 0;
  std::string codec;
  VOSTREL_FIELDS(asset_id, tenant_id, name, height, bytes, codec)
};
// Tenant first and asset second, the reverse of DeleteRenditionOutputsParams. Both are Uuid, so
// the compiler does not catch a swap.
struct ListRenditionOutputsParams {
  Uuid tenant_id;
  Uuid asset_id;
  VOSTREL_FIELDS(tenant_id, asset_id)
};
struct GetAssetKeyParams {
  Uuid asset_id;
  Uuid tenant_id;
  VOSTREL_FIELDS(asset_id, tenant_id)
};
struct UpsertAssetKeyParams {
  Uuid asset_id;
  Uuid tenant_id;
  // Key and IV are supplied together, so an update states both and cannot leave one of them out as
  // unchanged.
  std::string key_hex;
  std::string iv_hex;
  VOSTREL_FIELDS(asset_id, tenant_id, key_hex, iv_hex)
};

}  // namespace vostrel::store
