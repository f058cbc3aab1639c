-- The expiry reaper's claim on a file: it holds the store file's row while
-- it removes the objects, and deletes only what is still expired then, so a
-- download that extends the expiry meanwhile keeps the file.

-- name: LockExpiredStoreFile :one
SELECT asset_id
FROM store_files
WHERE asset_id = $1 AND expires_at IS NOT NULL AND expires_at < now()
FOR UPDATE;

-- name: DeleteExpiredStoreAsset :execrows
DELETE FROM assets a
USING store_files f
WHERE a.id = $1 AND a.tenant_id = $2 AND f.asset_id = a.id
  AND f.expires_at IS NOT NULL AND f.expires_at < now();
