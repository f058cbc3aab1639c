/*
 * Carries subtitle and audio-track values into and out of the store's queries. Two kinds of audio
 * track are kept apart: those found in an asset's own streams, known by stream_index, and those
 * uploaded separately, which have a source_key and move through a status. Rows belong to an asset
 * within a tenant, so lists take both ids, while single items are addressed by their own id plus
 * tenant_id.
 */
#pragma once
// Records of subtitles, probed audio streams and uploaded audio tracks.
#include <cstdint>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct Subtitle {
  Uuid id;
  Uuid tenant_id;
  Uuid asset_id;
  std::string lang;
  std::string label;
  std::string storage_key;
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, asset_id, lang, label, storage_key, created_at)
};

struct AssetAudioTrack {
  Uuid id;
  Uuid tenant_id;
  Uuid asset_id;
  int32_t stream_index = 0;
  std::string language;
  std::string title;
  std::string codec;
  // A count of channels, so 2 for stereo and 6 for 5.1.
  int32_t channels = 0;
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, asset_id, stream_index, language, title, codec, channels, created_at)
};

struct UploadedAudioTrack {
  Uuid id;
  Uuid tenant_id;
  Uuid asset_id;
  std::string lang;
  std::string label;
  std::string source_key;
  std::string status;
  std::string error;
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, asset_id, lang, label, source_key, status, error, created_at)
};

// The caller chooses the id, so it is known before the row exists; CreateAssetAudioTrackParams has
// no id to fill in.
struct CreateSubtitleParams {
  Uuid id;
  Uuid tenant_id;
  Uuid asset_id;
  std::string lang;
  std::string label;
  std::string storage_key;
  VOSTREL_FIELDS(id, tenant_id, asset_id, lang, label, storage_key)
};
struct ListSubtitlesParams {
  Uuid tenant_id;
  Uuid asset_id;
  VOSTREL_FIELDS(tenant_id, asset_id)
};
struct GetSubtitleParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct DeleteSubtitleParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct CreateAssetAudioTrackParams {
  Uuid tenant_id;
  Uuid asset_id;
  int32_t stream_index = 0;
  std::string language;
  std::string title;
  std::string codec;
  int32_t channels = 0;
  VOSTREL_FIELDS(tenant_id, asset_id, stream_index, language, title, codec, channels)
};
struct ListAssetAudioTracksParams {
  Uuid tenant_id;
  Uuid asset_id;
  VOSTREL_FIELDS(tenant_id, asset_id)
};
// Names an asset but no single track, so it addresses the asset's probed tracks as a set.
struct DeleteAssetAudioTracksParams {
  Uuid tenant_id;
  Uuid asset_id;
  VOSTREL_FIELDS(tenant_id, asset_id)
};
// Carries neither status nor error; these are set afterwards through
// SetUploadedAudioTrackStatusParams.
struct CreateUploadedAudioTrackParams {
  Uuid id;
  Uuid tenant_id;
  Uuid asset_id;
  std::string lang;
  std::string label;
  std::string source_key;
  VOSTREL_FIELDS(id, tenant_id, asset_id, lang, label, source_key)
};
struct GetUploadedAudioTrackParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct ListUploadedAudioTracksParams {
  Uuid tenant_id;
  Uuid asset_id;
  VOSTREL_FIELDS(tenant_id, asset_id)
};
// Status and error travel together, so a caller reporting a new status also decides what the error
// text becomes.
struct SetUploadedAudioTrackStatusParams {
  Uuid id;
  Uuid tenant_id;
  std::string status;
  std::string error;
  VOSTREL_FIELDS(id, tenant_id, status, error)
};
struct DeleteUploadedAudioTrackParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};

}  // namespace vostrel::store
