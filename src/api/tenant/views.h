#pragma once
// The JSON views of assets and folders that several tenant groups answer with.
#include "wire/json.h"

namespace vostrel::store {
struct GetAssetRow;
struct GetAssetAnyRow;
struct AssetFolder;
}  // namespace vostrel::store

namespace vostrel::api {

// A stream asset: id, name, status, source key, codecs, creation time, the
// probed sizes when known and whether it has a poster.
wire::Json AssetJSON(const store::GetAssetRow& a);
// A stored-file asset ("asset_type": "store") with its sharing settings.
wire::Json StoreAssetJSON(const store::GetAssetAnyRow& a);
// id, name and, below the root, parent_id.
wire::Json FolderJSON(const store::AssetFolder& f);

}  // namespace vostrel::api
