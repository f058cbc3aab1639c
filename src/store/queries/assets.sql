-- The asset master record (platform-relaxed row-level security).

-- name: CreateAsset :one
INSERT INTO assets (tenant_id, name)
VALUES ($1, $2)
RETURNING id, tenant_id, name, size_bytes, created_at, updated_at, storage_node_id, folder_id, slug, enabled, asset_type;

-- name: CreateStoreAsset :one
INSERT INTO assets (tenant_id, name, asset_type)
VALUES ($1, $2, 'store')
RETURNING id, tenant_id, name, size_bytes, created_at, updated_at, storage_node_id, folder_id, slug, enabled, asset_type;

-- name: CreateDerivedStoreAsset :one
INSERT INTO assets (tenant_id, name, asset_type, parent_asset_id, slug, size_bytes)
VALUES ($1, $2, 'store', $3, $4, $5)
RETURNING id, tenant_id, name, size_bytes, created_at, updated_at, storage_node_id, folder_id, slug, enabled, asset_type;

-- name: GetAsset :one
SELECT a.id, a.tenant_id, a.name, a.size_bytes, a.created_at, a.updated_at, a.storage_node_id, a.folder_id,
       a.slug, a.enabled, a.asset_type,
       v.status, v.source_key, v.error, v.duration_secs, v.width, v.height, v.video_codec, v.audio_codec,
       v.metadata, v.poster_key, v.sprite_key, v.thumbs_vtt_key, v.mp4_key
FROM assets a
JOIN stream_videos v ON v.asset_id = a.id
WHERE a.id = $1 AND a.tenant_id = $2;

-- name: GetAssetAny :one
SELECT a.id, a.name, a.asset_type, a.enabled, a.slug, a.size_bytes, a.created_at, a.folder_id,
       v.status, v.duration_secs, f.content_type, f.download_count, f.view_count, f.hotlink_enabled,
       f.grab_enabled, f.max_downloads, f.expires_at
FROM assets a
LEFT JOIN stream_videos v ON v.asset_id = a.id
LEFT JOIN store_files f ON f.asset_id = a.id
WHERE a.id = $1 AND a.tenant_id = $2;

-- name: GetAssetTenant :one
SELECT tenant_id FROM assets WHERE id = $1;

-- name: GetAssetMaster :one
SELECT name, asset_type, enabled FROM assets WHERE id = $1 AND tenant_id = $2;

-- name: ListAssets :many
SELECT a.id, a.tenant_id, a.name, a.size_bytes, a.created_at, a.updated_at, a.storage_node_id, a.folder_id,
       a.slug, a.enabled, a.asset_type,
       v.status, v.source_key, v.error, v.duration_secs, v.width, v.height, v.video_codec, v.audio_codec,
       v.metadata, v.poster_key, v.sprite_key, v.thumbs_vtt_key, v.mp4_key
FROM assets a
JOIN stream_videos v ON v.asset_id = a.id
WHERE a.tenant_id = $1
ORDER BY a.created_at DESC
LIMIT $2 OFFSET $3;

-- name: SetAssetType :exec
UPDATE assets SET asset_type = $3, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: SetAssetSize :exec
UPDATE assets SET size_bytes = $2, updated_at = now() WHERE id = $1;

-- name: RenameAsset :exec
UPDATE assets SET name = $3, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: DeleteAsset :exec
DELETE FROM assets WHERE id = $1 AND tenant_id = $2;

-- name: ListAssetIDsByStorageNode :many
SELECT id, tenant_id FROM assets WHERE storage_node_id = $1;

-- name: ListAssetIDsByTenantOnNode :many
SELECT id FROM assets WHERE tenant_id = $1 AND storage_node_id = $2;

-- name: SumAssetBytes :one
SELECT (coalesce((SELECT size_bytes FROM assets WHERE id = $1), 0)
      + coalesce((SELECT sum(bytes) FROM rendition_outputs WHERE asset_id = $1), 0))::bigint;

-- name: ListAssetChildren :many
SELECT id, name, slug, size_bytes, created_at
FROM assets
WHERE tenant_id = $1 AND parent_asset_id = $2
ORDER BY created_at DESC;
