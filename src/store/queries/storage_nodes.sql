-- Storage nodes, tenant pins, the platform CA and platform settings (no
-- row-level security), and the node pointers of assets and live streams.
-- Key columns (client_key, s3_secret_key, read_token_key, key) are encrypted
-- and decrypted by the query methods.

-- name: ListStorageNodes :many
SELECT id, label, kind, url, client_cert, client_key, ca_cert, s3_bucket, s3_region, s3_endpoint, s3_access_key,
       s3_secret_key, accept_writes, healthy, disk_total, disk_used, disk_free, last_health_at, created_at, updated_at,
       serve_mode, public_url, cdn_url, read_token_pub, read_token_key, role
FROM storage_nodes
ORDER BY label;

-- name: GetStorageNode :one
SELECT id, label, kind, url, client_cert, client_key, ca_cert, s3_bucket, s3_region, s3_endpoint, s3_access_key,
       s3_secret_key, accept_writes, healthy, disk_total, disk_used, disk_free, last_health_at, created_at, updated_at,
       serve_mode, public_url, cdn_url, read_token_pub, read_token_key, role
FROM storage_nodes
WHERE id = $1;

-- name: GetStorageNodeByLabel :one
SELECT id, label, kind, url, client_cert, client_key, ca_cert, s3_bucket, s3_region, s3_endpoint, s3_access_key,
       s3_secret_key, accept_writes, healthy, disk_total, disk_used, disk_free, last_health_at, created_at, updated_at,
       serve_mode, public_url, cdn_url, read_token_pub, read_token_key, role
FROM storage_nodes
WHERE label = $1
LIMIT 1;

-- name: CreateStorageNode :one
INSERT INTO storage_nodes (label, kind, url, client_cert, client_key, ca_cert, s3_bucket, s3_region, s3_endpoint,
                           s3_access_key, s3_secret_key, read_token_pub, read_token_key, role)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, COALESCE(NULLIF($14, ''), 'combo'))
RETURNING id, label, kind, url, client_cert, client_key, ca_cert, s3_bucket, s3_region, s3_endpoint, s3_access_key,
       s3_secret_key, accept_writes, healthy, disk_total, disk_used, disk_free, last_health_at, created_at, updated_at,
       serve_mode, public_url, cdn_url, read_token_pub, read_token_key, role;

-- name: UpdateStorageNodeHealth :exec
UPDATE storage_nodes
SET healthy = $2, disk_total = $3, disk_used = $4, disk_free = $5, last_health_at = now(), updated_at = now()
WHERE id = $1;

-- name: SetStorageNodeAcceptWrites :execrows
UPDATE storage_nodes SET accept_writes = $2, updated_at = now() WHERE id = $1;

-- name: SetStorageNodeRole :execrows
UPDATE storage_nodes SET role = $2, updated_at = now() WHERE id = $1;

-- name: SetStorageNodeServeMode :exec
UPDATE storage_nodes SET serve_mode = $2, public_url = $3, cdn_url = $4, updated_at = now() WHERE id = $1;

-- name: SetStorageNodePublicURL :exec
UPDATE storage_nodes SET public_url = $2, updated_at = now() WHERE id = $1;

-- name: DeleteStorageNode :execrows
DELETE FROM storage_nodes WHERE id = $1;

-- name: GetTenantPin :one
SELECT tenant_id, storage_node_id FROM tenant_storage_pin WHERE tenant_id = $1;

-- name: SetTenantPin :exec
INSERT INTO tenant_storage_pin (tenant_id, storage_node_id)
VALUES ($1, $2)
ON CONFLICT (tenant_id) DO UPDATE SET storage_node_id = EXCLUDED.storage_node_id;

-- name: DeleteTenantPin :exec
DELETE FROM tenant_storage_pin WHERE tenant_id = $1;

-- name: GetSetting :one
SELECT value FROM platform_settings WHERE key = $1;

-- name: SetSetting :exec
INSERT INTO platform_settings (key, value)
VALUES ($1, $2)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;

-- name: GetPlatformCA :one
SELECT id, cert, key, created_at FROM platform_ca WHERE id = 1;

-- name: SetPlatformCA :exec
INSERT INTO platform_ca (id, cert, key)
VALUES (1, $1, $2)
ON CONFLICT (id) DO NOTHING;

-- name: SetAssetStorageNode :exec
UPDATE assets SET storage_node_id = $2 WHERE id = $1;

-- name: GetAssetStorageNode :one
SELECT storage_node_id FROM assets WHERE id = $1;

-- name: SetLiveStreamStorageNode :exec
UPDATE live_streams SET storage_node_id = $2 WHERE id = $1;

-- name: GetLiveStreamStorageNode :one
SELECT storage_node_id FROM live_streams WHERE id = $1;
