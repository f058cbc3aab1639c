-- File-store files (platform-relaxed) and their download analytics
-- (store_download_events: run inside the tenant's transaction only).

-- name: CreateStoreFile :one
INSERT INTO store_files (asset_id, tenant_id, content_type, original_filename)
VALUES ($1, $2, $3, $4)
RETURNING asset_id, tenant_id, content_type, original_filename, download_count, view_count, last_download_at,
          expires_at, hotlink_enabled, grab_enabled, password_hash, max_downloads, object_key;

-- name: CreateStoreFileWithKey :one
INSERT INTO store_files (asset_id, tenant_id, content_type, original_filename, object_key)
VALUES ($1, $2, $3, $4, $5)
RETURNING asset_id, tenant_id, content_type, original_filename, download_count, view_count, last_download_at,
          expires_at, hotlink_enabled, grab_enabled, password_hash, max_downloads, object_key;

-- name: GetStoreFile :one
SELECT asset_id, tenant_id, content_type, original_filename, download_count, view_count, last_download_at,
       expires_at, hotlink_enabled, grab_enabled, password_hash, max_downloads, object_key
FROM store_files
WHERE asset_id = $1;

-- name: GetStoreAsset :one
SELECT asset_type, enabled, size_bytes, storage_node_id
FROM assets
WHERE id = $1 AND tenant_id = $2;

-- name: IncStoreFileDownload :exec
UPDATE store_files SET download_count = download_count + 1 WHERE asset_id = $1;

-- name: IncStoreFileView :exec
UPDATE store_files SET view_count = view_count + 1 WHERE asset_id = $1;

-- name: TouchStoreFileDownload :exec
UPDATE store_files
SET last_download_at = now(), expires_at = $2
WHERE asset_id = $1
  AND (last_download_at IS NULL OR last_download_at < now() - interval '24 hours');

-- name: SetStoreFileShare :exec
UPDATE store_files
SET hotlink_enabled = $2, grab_enabled = $3, password_hash = $4, max_downloads = $5
WHERE asset_id = $1;

-- name: ListExpiredStoreFiles :many
SELECT asset_id, tenant_id
FROM store_files
WHERE expires_at IS NOT NULL AND expires_at < now();

-- name: ListExpiredStoreFilesForTenant :many
SELECT a.id, a.name, a.size_bytes, f.expires_at
FROM store_files f
JOIN assets a ON a.id = f.asset_id
WHERE f.tenant_id = $1 AND f.expires_at IS NOT NULL AND f.expires_at < now()
ORDER BY f.expires_at DESC
LIMIT $2 OFFSET $3;

-- name: DeleteStoreFile :exec
DELETE FROM store_files WHERE asset_id = $1;

-- name: StoreCategoryStats :many
SELECT CASE
         WHEN f.content_type LIKE 'image/%' THEN 'images'
         WHEN f.content_type LIKE 'video/%' THEN 'video'
         WHEN f.content_type LIKE 'audio/%' THEN 'audio'
         ELSE 'documents'
       END AS category,
       count(*)::bigint AS file_count,
       coalesce(sum(a.size_bytes), 0)::bigint AS total_bytes
FROM store_files f
JOIN assets a ON a.id = f.asset_id
WHERE f.tenant_id = $1 AND a.asset_type = 'store' AND a.parent_asset_id IS NULL
GROUP BY 1;

-- name: StoreFolderCounts :many
SELECT a.folder_id, count(*)::bigint AS file_count
FROM store_files f
JOIN assets a ON a.id = f.asset_id
WHERE f.tenant_id = $1 AND a.asset_type = 'store' AND a.folder_id IS NOT NULL AND a.parent_asset_id IS NULL
GROUP BY a.folder_id;

-- name: InsertStoreDownloadEvent :exec
INSERT INTO store_download_events (tenant_id, asset_id, country, device, bytes)
VALUES ($1, $2, $3, $4, $5);

-- name: StoreAssetAnalytics :one
SELECT count(*)::bigint AS downloads, coalesce(sum(bytes), 0)::bigint AS total_bytes
FROM store_download_events
WHERE tenant_id = $1 AND asset_id = $2 AND created_at >= now() - make_interval(days => $3);

-- name: StoreAssetByCountry :many
SELECT CASE WHEN country = '' THEN 'unknown' ELSE country END AS country,
       count(*)::bigint AS downloads,
       coalesce(sum(bytes), 0)::bigint AS bytes
FROM store_download_events
WHERE tenant_id = $1 AND asset_id = $2 AND created_at >= now() - make_interval(days => $3)
GROUP BY 1
ORDER BY 2 DESC
LIMIT 10;

-- name: StoreAssetByDevice :many
SELECT CASE WHEN device = '' THEN 'unknown' ELSE device END AS device,
       count(*)::bigint AS downloads,
       coalesce(sum(bytes), 0)::bigint AS bytes
FROM store_download_events
WHERE tenant_id = $1 AND asset_id = $2 AND created_at >= now() - make_interval(days => $3)
GROUP BY 1
ORDER BY 2 DESC;

-- name: StoreAssetDaily :many
SELECT date_trunc('day', created_at) AS day,
       count(*)::bigint AS downloads,
       coalesce(sum(bytes), 0)::bigint AS bytes
FROM store_download_events
WHERE tenant_id = $1 AND asset_id = $2 AND created_at >= now() - make_interval(days => $3)
GROUP BY 1
ORDER BY 1;

-- name: StoreTenantAnalytics :one
SELECT count(*)::bigint AS downloads,
       coalesce(sum(bytes), 0)::bigint AS total_bytes,
       count(DISTINCT asset_id)::bigint AS files_downloaded
FROM store_download_events
WHERE tenant_id = $1 AND created_at >= now() - make_interval(days => $2);

-- name: StoreTenantByCountry :many
SELECT CASE WHEN country = '' THEN 'unknown' ELSE country END AS country,
       count(*)::bigint AS downloads,
       coalesce(sum(bytes), 0)::bigint AS bytes
FROM store_download_events
WHERE tenant_id = $1 AND created_at >= now() - make_interval(days => $2)
GROUP BY 1
ORDER BY 2 DESC
LIMIT 10;

-- name: StoreTenantByDevice :many
SELECT CASE WHEN device = '' THEN 'unknown' ELSE device END AS device,
       count(*)::bigint AS downloads,
       coalesce(sum(bytes), 0)::bigint AS bytes
FROM store_download_events
WHERE tenant_id = $1 AND created_at >= now() - make_interval(days => $2)
GROUP BY 1
ORDER BY 2 DESC;

-- name: StoreTenantDaily :many
SELECT date_trunc('day', created_at) AS day,
       count(*)::bigint AS downloads,
       coalesce(sum(bytes), 0)::bigint AS bytes
FROM store_download_events
WHERE tenant_id = $1 AND created_at >= now() - make_interval(days => $2)
GROUP BY 1
ORDER BY 1;

-- name: StoreTenantTopFiles :many
SELECT e.asset_id, a.name AS title,
       count(*)::bigint AS downloads,
       coalesce(sum(e.bytes), 0)::bigint AS bytes
FROM store_download_events e
JOIN assets a ON a.id = e.asset_id
WHERE e.tenant_id = $1 AND e.created_at >= now() - make_interval(days => $2)
GROUP BY e.asset_id, a.name
ORDER BY 3 DESC
LIMIT 10;
