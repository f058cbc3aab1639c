-- Folders, slugs, the on/off switch and source removal.

-- name: GetAssetOrg :one
SELECT slug, enabled, folder_id FROM assets WHERE id = $1 AND tenant_id = $2;

-- name: LockAssetRow :one
-- Held to the end of the transaction, so a check made after it cannot be
-- outrun by another writer of the row (a takedown switching it off).
SELECT id FROM assets WHERE id = $1 AND tenant_id = $2 FOR UPDATE;

-- name: GetPlaybackState :one
-- What decides whether the asset may play: its switch, an active takedown
-- and its tenant's status.
SELECT a.enabled,
       EXISTS (SELECT 1 FROM dmca_takedowns d WHERE d.asset_id = a.id AND d.status = 'active') AS taken_down,
       coalesce((SELECT t.status FROM tenants t WHERE t.id = a.tenant_id), '') AS tenant_status
FROM assets a
WHERE a.id = $1 AND a.tenant_id = $2;

-- name: SetAssetEnabled :execrows
UPDATE assets SET enabled = $3, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: SetAssetSlug :execrows
UPDATE assets SET slug = $3, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: SetAssetFolder :execrows
UPDATE assets SET folder_id = $3, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: ClearAssetSource :exec
WITH video AS (
  UPDATE stream_videos SET source_key = '' WHERE asset_id = $1 AND tenant_id = $2
)
UPDATE assets SET size_bytes = 0, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: GetAssetBySlug :one
SELECT id FROM assets WHERE tenant_id = $1 AND slug = $2 AND slug <> '';

-- name: GetAssetByPublicSlug :one
SELECT id, tenant_id, asset_type, enabled FROM assets WHERE slug = $1 AND slug <> '';

-- name: GetAssetFolder :one
SELECT id, tenant_id, parent_id, name, created_at, updated_at
FROM asset_folders
WHERE id = $1 AND tenant_id = $2;

-- name: ListAssetFolders :many
SELECT id, tenant_id, parent_id, name, created_at, updated_at
FROM asset_folders
WHERE tenant_id = $1
ORDER BY name;

-- name: CreateAssetFolder :one
INSERT INTO asset_folders (tenant_id, parent_id, name)
VALUES ($1, $2, $3)
RETURNING id, tenant_id, parent_id, name, created_at, updated_at;

-- name: RenameAssetFolder :execrows
UPDATE asset_folders SET name = $3, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: MoveAssetFolder :exec
UPDATE asset_folders SET parent_id = $3, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: DeleteAssetFolder :execrows
DELETE FROM asset_folders WHERE id = $1 AND tenant_id = $2;
