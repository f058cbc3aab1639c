-- Leases of jobs claimed by remote workers (no row-level security: the
-- broker and its reaper work on the bare pool). key_hex and iv_hex are
-- encrypted and decrypted by the query methods.

-- name: PutBrokerLease :exec
INSERT INTO broker_leases (job_id, entry_id, node_id, tenant_id, asset_id, key_hex, iv_hex, active_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
ON CONFLICT (job_id) DO UPDATE SET entry_id = EXCLUDED.entry_id, node_id = EXCLUDED.node_id,
  tenant_id = EXCLUDED.tenant_id, asset_id = EXCLUDED.asset_id, key_hex = EXCLUDED.key_hex,
  iv_hex = EXCLUDED.iv_hex, active_at = EXCLUDED.active_at;

-- name: DeleteBrokerLease :exec
DELETE FROM broker_leases WHERE job_id = $1 AND node_id = $2;

-- name: TouchBrokerLease :exec
UPDATE broker_leases SET active_at = $3 WHERE job_id = $1 AND node_id = $2;

-- name: ListBrokerLeases :many
SELECT job_id, entry_id, node_id, tenant_id, asset_id, key_hex, iv_hex, active_at
FROM broker_leases
ORDER BY active_at, job_id;
