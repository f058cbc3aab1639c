#include "api/tenant/views.h"

#include "store/queries.h"

namespace vostrel::api {

wire::Json AssetJSON(const store::GetAssetRow& a) {
  wire::Json m = wire::Json::Map();
  m.add("id", a.id.String());
  m.add("name", a.name);
  m.add("status", a.status);
  // Why a failed asset failed (an upload refused at probe time), for the console.
  if (!a.error.empty()) m.add("error", a.error);
  m.add("source_key", a.source_key);
  m.add("video_codec", a.video_codec);
  m.add("audio_codec", a.audio_codec);
  m.add("created_at", wire::Json(a.created_at));
  if (a.duration_secs) m.add("duration_secs", *a.duration_secs);
  if (a.width) m.add("width", *a.width);
  if (a.height) m.add("height", *a.height);
  if (a.size_bytes) m.add("size_bytes", *a.size_bytes);
  m.add("has_poster", !a.poster_key.empty());
  return m;
}

wire::Json StoreAssetJSON(const store::GetAssetAnyRow& a) {
  wire::Json m = wire::Json::Map();
  m.add("id", a.id.String());
  m.add("name", a.name);
  m.add("asset_type", "store");
  m.add("enabled", a.enabled);
  m.add("slug", a.slug);
  m.add("created_at", wire::Json(a.created_at));
  if (a.folder_id) m.add("folder_id", a.folder_id->String());
  if (a.size_bytes) m.add("size_bytes", *a.size_bytes);
  if (a.content_type) m.add("content_type", *a.content_type);
  if (a.download_count) m.add("download_count", *a.download_count);
  if (a.view_count) m.add("view_count", *a.view_count);
  if (a.hotlink_enabled) m.add("hotlink_enabled", *a.hotlink_enabled);
  if (a.grab_enabled) m.add("grab_enabled", *a.grab_enabled);
  if (a.max_downloads) m.add("max_downloads", *a.max_downloads);
  if (a.expires_at) m.add("expires_at", wire::Json(*a.expires_at));
  return m;
}

wire::Json FolderJSON(const store::AssetFolder& f) {
  wire::Json m = wire::Json::Object();
  m.add("id", f.id.String());
  m.add("name", f.name);
  if (f.parent_id) m.add("parent_id", f.parent_id->String());
  return m;
}

}  // namespace vostrel::api
