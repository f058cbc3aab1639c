#pragma once
// The views of assets and folders that several tenant groups answer with.
#include "api/answers/tenant.h"

namespace vostrel::store {
struct GetAssetRow;
struct GetAssetAnyRow;
struct AssetFolder;
}  // namespace vostrel::store

namespace vostrel::api {

// A video in a listing: id, name, status, source key, codecs, creation time,
// the probed sizes when known, whether it has a poster, its switch and folder.
answers::AssetListItem AssetView(const store::GetAssetRow& a);
// The same video on its own page; the caller adds its outputs and audio streams.
answers::VideoAsset VideoAssetView(const store::GetAssetRow& a);
// A stored-file asset ("asset_type": "store") with its sharing settings.
answers::StoredAsset StoredAssetView(const store::GetAssetAnyRow& a);
// id, name and, below the root, parent_id.
answers::Folder FolderView(const store::AssetFolder& f);

}  // namespace vostrel::api
