-- Storage migrations: the movers' work queue (platform table, no row-level security),
-- and the tenant storage sums.
-- progress_at is internal: the reaper measures silence from the last sign of
-- life (claim, progress report, phase change), not from the claim.

-- name: CreateStorageMigration :one
INSERT INTO storage_migrations (asset_id, tenant_id, src_node_id, dst_node_id, total_bytes, files_total)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, asset_id, tenant_id, src_node_id, dst_node_id, status, total_bytes, files_total, files_done, error,
          created_at, started_at, finished_at;

-- name: GetStorageMigration :one
SELECT id, asset_id, tenant_id, src_node_id, dst_node_id, status, total_bytes, files_total, files_done, error,
       created_at, started_at, finished_at
FROM storage_migrations
WHERE id = $1;

-- name: ClaimNextStorageMigration :one
UPDATE storage_migrations
SET status = 'copying', started_at = now(), progress_at = now()
WHERE id = (
  SELECT id FROM storage_migrations
  WHERE status = 'queued'
  ORDER BY created_at ASC
  LIMIT 1
  FOR UPDATE SKIP LOCKED
)
RETURNING id, asset_id, tenant_id, src_node_id, dst_node_id, status, total_bytes, files_total, files_done, error,
          created_at, started_at, finished_at;

-- name: SetStorageMigrationStatus :exec
UPDATE storage_migrations
SET status = $2, error = $3, progress_at = now()
WHERE id = $1;

-- name: SetStorageMigrationProgress :exec
UPDATE storage_migrations
SET files_done = $2, progress_at = now()
WHERE id = $1;

-- name: FinishStorageMigration :exec
UPDATE storage_migrations
SET status = $2, finished_at = now()
WHERE id = $1;

-- name: ListStorageMigrations :many
SELECT id, asset_id, tenant_id, src_node_id, dst_node_id, status, total_bytes, files_total, files_done, error,
       created_at, started_at, finished_at
FROM storage_migrations
ORDER BY created_at DESC
LIMIT 200;

-- name: CancelStorageMigration :exec
UPDATE storage_migrations
SET status = 'canceled'
WHERE id = $1 AND status IN ('queued', 'copying', 'verifying');

-- name: ReapStaleStorageMigrations :execrows
UPDATE storage_migrations
SET status = 'failed', error = 'reaped: worker died or stalled', finished_at = now()
WHERE status IN ('copying', 'verifying')
  AND started_at IS NOT NULL
  AND coalesce(progress_at, started_at) < now() - make_interval(secs => $1::double precision);

-- name: SumTenantStorageBytes :one
SELECT (
  (SELECT coalesce(sum(size_bytes), 0) FROM assets
   WHERE tenant_id = $1 AND enabled AND parent_asset_id IS NULL)
  +
  (SELECT coalesce(sum(bytes), 0) FROM rendition_outputs WHERE tenant_id = $1)
)::bigint AS total;

-- name: SumTenantStoreBytes :one
SELECT coalesce(sum(size_bytes), 0)::bigint AS total
FROM assets
WHERE tenant_id = $1 AND enabled AND asset_type = 'store';
