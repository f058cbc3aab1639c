/*
 * Turns store rows into the answer structs, field by field, without queries or a way to fail.
 * Fields are named in the initializers, which must follow the declaration order of the answer
 * structs.
 */
#include "api/tenant/views.h"

#include "store/queries.h"

namespace vostrel::api {

// The poster's storage key is reduced to a flag: an empty key means no poster.
answers::AssetListItem AssetView(const store::GetAssetRow& a) {
  return {.audio_codec = a.audio_codec,
          .created_at = a.created_at,
          .duration_secs = a.duration_secs,
          .enabled = a.enabled,
          .error = a.error,
          .folder_id = a.folder_id,
          .has_poster = !a.poster_key.empty(),
          .height = a.height,
          .id = a.id,
          .name = a.name,
          .size_bytes = a.size_bytes,
          .source_key = a.source_key,
          .status = a.status,
          .video_codec = a.video_codec,
          .width = a.width};
}

// Same as AssetView plus the slug; a field added to one usually belongs in the other.
answers::VideoAsset VideoAssetView(const store::GetAssetRow& a) {
  return {.audio_codec = a.audio_codec,
          .created_at = a.created_at,
          .duration_secs = a.duration_secs,
          .enabled = a.enabled,
          .error = a.error,
          .folder_id = a.folder_id,
          .has_poster = !a.poster_key.empty(),
          .height = a.height,
          .id = a.id,
          .name = a.name,
          .size_bytes = a.size_bytes,
          .slug = a.slug,
          .source_key = a.source_key,
          .status = a.status,
          .video_codec = a.video_codec,
          .width = a.width};
}

// Takes the row of a different query, which carries the download and sharing columns. The asset
// type is a constant here, so callers must pass only stored-file assets.
answers::StoredAsset StoredAssetView(const store::GetAssetAnyRow& a) {
  return {.asset_type = "store",
          .content_type = a.content_type,
          .created_at = a.created_at,
          .download_count = a.download_count,
          .enabled = a.enabled,
          .expires_at = a.expires_at,
          .folder_id = a.folder_id,
          .grab_enabled = a.grab_enabled,
          .hotlink_enabled = a.hotlink_enabled,
          .id = a.id,
          .max_downloads = a.max_downloads,
          .name = a.name,
          .size_bytes = a.size_bytes,
          .slug = a.slug,
          .view_count = a.view_count};
}

// Filled by position: reordering the members of the answer struct would swap values silently where
// the types match.
answers::Folder FolderView(const store::AssetFolder& f) { return {f.id, f.name, f.parent_id}; }

}  // namespace vostrel::api
