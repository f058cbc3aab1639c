/*
 * Carries asset, stream video and folder data between callers and the store's queries, as plain
 * structs without behaviour. Row types hold what a query reads, and Params types hold what a call
 * is given. Asset has the general facts, while StreamVideo points back to it through asset_id and
 * adds the media facts. VOSTREL_FIELDS names the members in declaration order, so adding, moving
 * or renaming a member means changing both places. Optional members keep an absent value apart
 * from zero or empty text.
 */
#pragma once
// Records of assets, stream videos and folders.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/codec.h"

namespace vostrel::store {

struct Asset {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  // A signed 32-bit count would end at 2,147,483,647 bytes, just under 2 GiB, hence the 64-bit
  // type. Empty means that no size is recorded, which differs from a size of 0.
  std::optional<int64_t> size_bytes;
  // The braces value-initialise the times, so a default-built record does not start with
  // indeterminate ones.
  Time created_at{};
  Time updated_at{};
  std::optional<Uuid> storage_node_id;
  std::optional<Uuid> folder_id;
  std::string slug;
  bool enabled = false;
  std::string asset_type;
  VOSTREL_FIELDS(id, tenant_id, name, size_bytes, created_at, updated_at, storage_node_id, folder_id, slug, enabled,
                 asset_type)
};

// Flattens an asset and its stream video into one record: the first eleven members match Asset,
// and those from status on match StreamVideo after its two ids. Nothing is inherited, so a member
// added to either of those types does not appear here by itself.
struct GetAssetRow {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  std::optional<int64_t> size_bytes;
  Time created_at{};
  Time updated_at{};
  std::optional<Uuid> storage_node_id;
  std::optional<Uuid> folder_id;
  std::string slug;
  bool enabled = false;
  std::string asset_type;
  std::string status;
  // The texts of the stream part are not optional, so this record cannot tell an absent key from
  // an empty one. Duration, width and height can be absent.
  std::string source_key;
  std::string error;
  std::optional<double> duration_secs;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::string video_codec;
  std::string audio_codec;
  store::RawJSON metadata;
  std::string poster_key;
  std::string sprite_key;
  std::string thumbs_vtt_key;
  std::string mp4_key;
  VOSTREL_FIELDS(id, tenant_id, name, size_bytes, created_at, updated_at, storage_node_id, folder_id, slug, enabled,
                 asset_type, status, source_key, error, duration_secs, width, height, video_codec, audio_codec,
                 metadata, poster_key, sprite_key, thumbs_vtt_key, mp4_key)
};

struct GetAssetAnyRow {
  Uuid id;
  std::string name;
  std::string asset_type;
  bool enabled = false;
  std::string slug;
  std::optional<int64_t> size_bytes;
  Time created_at{};
  std::optional<Uuid> folder_id;
  // From here on the members are optional, so one record shape also fits assets that lack stream
  // or download data. Test for presence before use: an absent view_count is not a count of 0.
  std::optional<std::string> status;
  std::optional<double> duration_secs;
  std::optional<std::string> content_type;
  std::optional<int64_t> download_count;
  std::optional<int64_t> view_count;
  std::optional<bool> hotlink_enabled;
  std::optional<bool> grab_enabled;
  std::optional<int64_t> max_downloads;
  std::optional<Time> expires_at;
  VOSTREL_FIELDS(id, name, asset_type, enabled, slug, size_bytes, created_at, folder_id, status, duration_secs,
                 content_type, download_count, view_count, hotlink_enabled, grab_enabled, max_downloads, expires_at)
};

struct GetAssetMasterRow {
  std::string name;
  std::string asset_type;
  bool enabled = false;
  VOSTREL_FIELDS(name, asset_type, enabled)
};

struct GetAssetOrgRow {
  std::string slug;
  bool enabled = false;
  std::optional<Uuid> folder_id;
  VOSTREL_FIELDS(slug, enabled, folder_id)
};

// Keeps the asset's own switch, the takedown flag and the tenant's status as three separate
// answers, so a caller can tell which of them stands in the way of playback.
struct GetPlaybackStateRow {
  bool enabled = false;
  bool taken_down = false;
  std::string tenant_status;
  VOSTREL_FIELDS(enabled, taken_down, tenant_status)
};

struct GetAssetByPublicSlugRow {
  Uuid id;
  Uuid tenant_id;
  std::string asset_type;
  bool enabled = false;
  VOSTREL_FIELDS(id, tenant_id, asset_type, enabled)
};

// Pairs the id with its tenant, because assets found by storage node need not share one tenant and
// later calls such as GetAssetParams want both ids.
struct ListAssetIDsByStorageNodeRow {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};

struct ListAssetChildrenRow {
  Uuid id;
  std::string name;
  std::string slug;
  std::optional<int64_t> size_bytes;
  Time created_at{};
  VOSTREL_FIELDS(id, name, slug, size_bytes, created_at)
};

// Has no id of its own; asset_id names the asset it belongs to.
struct StreamVideo {
  Uuid asset_id;
  Uuid tenant_id;
  std::string status;
  std::string source_key;
  std::string error;
  std::optional<double> duration_secs;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::string video_codec;
  std::string audio_codec;
  store::RawJSON metadata;
  std::string poster_key;
  std::string sprite_key;
  std::string thumbs_vtt_key;
  std::string mp4_key;
  VOSTREL_FIELDS(asset_id, tenant_id, status, source_key, error, duration_secs, width, height, video_codec, audio_codec,
                 metadata, poster_key, sprite_key, thumbs_vtt_key, mp4_key)
};

struct AssetFolder {
  Uuid id;
  Uuid tenant_id;
  // Empty for a folder without a parent, which makes folders a tree linked from child to parent.
  std::optional<Uuid> parent_id;
  std::string name;
  // Optional here, unlike the times of Asset, so code shared between the two must handle absence.
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  VOSTREL_FIELDS(id, tenant_id, parent_id, name, created_at, updated_at)
};

// ---- arguments ----
struct CreateAssetParams {
  Uuid tenant_id;
  std::string name;
  VOSTREL_FIELDS(tenant_id, name)
};
// Has the same members as CreateAssetParams but is a distinct type, so passing one where the other
// is expected does not compile.
struct CreateStoreAssetParams {
  Uuid tenant_id;
  std::string name;
  VOSTREL_FIELDS(tenant_id, name)
};
struct CreateDerivedStoreAssetParams {
  Uuid tenant_id;
  std::string name;
  // Links the new asset to the one it derives from; ListAssetChildrenParams names the same parent
  // to find such assets again.
  Uuid parent_asset_id;
  std::string slug;
  std::optional<int64_t> size_bytes;
  VOSTREL_FIELDS(tenant_id, name, parent_asset_id, slug, size_bytes)
};
struct GetAssetParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct GetAssetAnyParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct GetAssetMasterParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct ListAssetsParams {
  Uuid tenant_id;
  // Both start at 0, so a caller has to set a page size. With pages of 20, the third page is limit
  // 20 and offset 40.
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};
struct SetAssetTypeParams {
  Uuid id;
  Uuid tenant_id;
  std::string asset_type;
  VOSTREL_FIELDS(id, tenant_id, asset_type)
};
// Names the asset by id without a tenant, unlike the neighbouring setters.
struct SetAssetSizeParams {
  Uuid id;
  std::optional<int64_t> size_bytes;
  VOSTREL_FIELDS(id, size_bytes)
};
struct RenameAssetParams {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  VOSTREL_FIELDS(id, tenant_id, name)
};
struct DeleteAssetParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
// Puts the tenant first, whereas the id-and-tenant records put it second. Both members are Uuid,
// so swapped positional values still compile.
struct ListAssetIDsByTenantOnNodeParams {
  Uuid tenant_id;
  Uuid storage_node_id;
  VOSTREL_FIELDS(tenant_id, storage_node_id)
};
struct ListAssetChildrenParams {
  Uuid tenant_id;
  Uuid parent_asset_id;
  VOSTREL_FIELDS(tenant_id, parent_asset_id)
};
struct SetAssetEnabledParams {
  Uuid id;
  Uuid tenant_id;
  bool enabled = false;
  VOSTREL_FIELDS(id, tenant_id, enabled)
};
struct SetAssetSlugParams {
  Uuid id;
  Uuid tenant_id;
  std::string slug;
  VOSTREL_FIELDS(id, tenant_id, slug)
};
struct SetAssetFolderParams {
  Uuid id;
  Uuid tenant_id;
  // Leaving this empty expresses an asset in no folder, so a move out of a folder needs no
  // separate type.
  std::optional<Uuid> folder_id;
  VOSTREL_FIELDS(id, tenant_id, folder_id)
};
struct GetAssetFolderParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct CreateAssetFolderParams {
  Uuid tenant_id;
  std::optional<Uuid> parent_id;
  std::string name;
  VOSTREL_FIELDS(tenant_id, parent_id, name)
};
struct RenameAssetFolderParams {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  VOSTREL_FIELDS(id, tenant_id, name)
};
struct MoveAssetFolderParams {
  Uuid id;
  Uuid tenant_id;
  // Empty expresses a move to the top level. This type does not itself rule out naming the folder
  // or one of its descendants as the parent.
  std::optional<Uuid> parent_id;
  VOSTREL_FIELDS(id, tenant_id, parent_id)
};
struct DeleteAssetFolderParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct CreateStreamVideoParams {
  Uuid asset_id;
  Uuid tenant_id;
  // The caller chooses the first status; the media facts are not part of creation and have their
  // own setters below.
  std::string status;
  std::string source_key;
  VOSTREL_FIELDS(asset_id, tenant_id, status, source_key)
};
struct GetStreamVideoParams {
  Uuid asset_id;
  Uuid tenant_id;
  VOSTREL_FIELDS(asset_id, tenant_id)
};
struct SetStreamVideoStatusParams {
  Uuid asset_id;
  // Status and error travel together, so a caller states both in one change and an error left
  // unset is empty text.
  std::string status;
  std::string error;
  VOSTREL_FIELDS(asset_id, status, error)
};
struct SetStreamVideoSourceKeyParams {
  Uuid asset_id;
  std::string source_key;
  VOSTREL_FIELDS(asset_id, source_key)
};
// Groups what is learned by examining the source, separately from the status. Duration and
// dimensions can stay empty when they are unknown, for instance the width and height of a source
// without a picture.
struct SetStreamVideoProbeParams {
  Uuid asset_id;
  std::optional<double> duration_secs;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::string video_codec;
  std::string audio_codec;
  store::RawJSON metadata;
  VOSTREL_FIELDS(asset_id, duration_secs, width, height, video_codec, audio_codec, metadata)
};
struct SetStreamVideoThumbsParams {
  Uuid asset_id;
  std::string poster_key;
  std::string sprite_key;
  std::string thumbs_vtt_key;
  // The tenant comes last here and in SetStreamVideoMP4Params, not straight after the id;
  // positional initialisers must follow that order.
  Uuid tenant_id;
  VOSTREL_FIELDS(asset_id, poster_key, sprite_key, thumbs_vtt_key, tenant_id)
};
struct SetStreamVideoMP4Params {
  Uuid asset_id;
  std::string mp4_key;
  Uuid tenant_id;
  VOSTREL_FIELDS(asset_id, mp4_key, tenant_id)
};

}  // namespace vostrel::store
