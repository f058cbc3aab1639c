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

-- name: CancelStorageMigration :execrows
UPDATE storage_migrations
SET status = 'canceled'
WHERE id = $1 AND status IN ('queued', 'copying', 'verifying');

-- name: ReapStaleStorageMigrations :execrows
UPDATE storage_migrations
SET status = 'failed', error = 'reaped: worker died or stalled', finished_at = now()
WHERE status IN ('copying', 'verifying')
  AND started_at IS NOT NULL
  AND coalesce(progress_at, started_at) < now() - make_interval(secs => $1::double precision);

-- What the tenant keeps in storage: the measured prefixes, plus, for an
-- asset whose prefix was never measured (stored before measuring began, not
-- yet re-counted), its source size and rendition bytes. Disabled assets
-- count: their objects stay stored. A derived asset shares its parent's
-- object and adds nothing.
-- name: SumTenantStorageBytes :one
SELECT (
  (SELECT coalesce(sum(bytes), 0) FROM stored_prefixes WHERE tenant_id = $1)
  +
  (SELECT coalesce(sum(a.size_bytes), 0) FROM assets a
   WHERE a.tenant_id = $1 AND a.parent_asset_id IS NULL
     AND NOT EXISTS (SELECT 1 FROM stored_prefixes s
                     WHERE s.tenant_id = $1 AND s.kind = 'assets' AND s.owner_id = a.id))
  +
  (SELECT coalesce(sum(r.bytes), 0) FROM rendition_outputs r
   WHERE r.tenant_id = $1
     AND NOT EXISTS (SELECT 1 FROM stored_prefixes s
                     WHERE s.tenant_id = $1 AND s.kind = 'assets' AND s.owner_id = r.asset_id))
)::bigint AS total;

-- name: SumTenantStoreBytes :one
SELECT coalesce(sum(size_bytes), 0)::bigint AS total
FROM assets
WHERE tenant_id = $1 AND enabled AND asset_type = 'store';

-- The mover's own status writes: they touch only a move that is still being
-- worked on, so a cancel or a reap is never overwritten. 0 rows: stop.
-- name: AdvanceStorageMigration :execrows
UPDATE storage_migrations
SET status = $2, error = $3, progress_at = now()
WHERE id = $1 AND status IN ('copying', 'verifying');

-- name: TrackStorageMigrationProgress :execrows
UPDATE storage_migrations
SET files_done = $2, progress_at = now()
WHERE id = $1 AND status = 'copying';

-- name: FailActiveStorageMigration :execrows
UPDATE storage_migrations
SET status = 'failed', error = $2, finished_at = now(), progress_at = now()
WHERE id = $1 AND status IN ('copying', 'verifying');

-- Closes a verified move and schedules the deletion of its source copy
-- ($2 seconds from now); run in the repoint's transaction.
-- name: CompleteStorageMigration :execrows
UPDATE storage_migrations
SET status = 'done', error = '', finished_at = now(), progress_at = now(),
    source_delete_after = now() + make_interval(secs => $2::double precision)
WHERE id = $1 AND status = 'verifying';

-- The claim of remote workers: moves to or from the parent node are left to
-- the API, which reaches the parent's storage directly.
-- name: ClaimNextStorageMigrationForWorker :one
UPDATE storage_migrations
SET status = 'copying', started_at = now(), progress_at = now()
WHERE id = (
  SELECT m.id FROM storage_migrations m
  WHERE m.status = 'queued'
    AND NOT EXISTS (SELECT 1 FROM storage_nodes n
                    WHERE n.id IN (m.src_node_id, m.dst_node_id) AND n.label = '__parent__')
  ORDER BY m.created_at ASC
  LIMIT 1
  FOR UPDATE SKIP LOCKED
)
RETURNING id, asset_id, tenant_id, src_node_id, dst_node_id, status, total_bytes, files_total, files_done, error,
          created_at, started_at, finished_at;

-- One done move whose source copy is due for deletion; its due time moves
-- $1 seconds on, so a sweeper that dies is followed by another later.
-- name: ClaimDueMigrationSource :one
UPDATE storage_migrations
SET source_delete_after = now() + make_interval(secs => $1::double precision)
WHERE id = (
  SELECT id FROM storage_migrations
  WHERE status = 'done' AND source_deleted_at IS NULL AND source_delete_after <= now()
  ORDER BY source_delete_after ASC
  LIMIT 1
  FOR UPDATE SKIP LOCKED
)
RETURNING id, asset_id, tenant_id, src_node_id, dst_node_id, status, total_bytes, files_total, files_done, error,
          created_at, started_at, finished_at;

-- name: MarkMigrationSourceDeleted :exec
UPDATE storage_migrations SET source_deleted_at = now() WHERE id = $1;

-- Points an asset at a move's target only while it is still on the move's
-- source (run under the asset's tenant).
-- name: RepointAssetStorageNode :execrows
UPDATE assets SET storage_node_id = $3 WHERE id = $1 AND storage_node_id = $2;

-- name: AssetHasActiveStorageMigration :one
SELECT EXISTS (SELECT 1 FROM storage_migrations
               WHERE asset_id = $1 AND status IN ('queued', 'copying', 'verifying'));
