-- Remote worker and edge nodes (platform tables, no row-level security).

-- name: CreateWorkerNode :one
INSERT INTO worker_nodes (label, token_hash)
VALUES ($1, $2)
RETURNING id, label, token_hash, status, hostname, os, version, encoder, gpu, last_seen_at, last_seen_ip,
          jobs_done, jobs_failed, created_at, updated_at;

-- name: GetWorkerNodeByTokenHash :one
SELECT id, label, token_hash, status, hostname, os, version, encoder, gpu, last_seen_at, last_seen_ip,
       jobs_done, jobs_failed, created_at, updated_at
FROM worker_nodes
WHERE token_hash = $1 AND status = 'active';

-- name: TouchWorkerNode :exec
UPDATE worker_nodes
SET last_seen_at = now(),
    updated_at = now(),
    last_seen_ip = $2,
    hostname = coalesce(nullif($3, ''), hostname),
    os = coalesce(nullif($4, ''), os),
    version = coalesce(nullif($5, ''), version),
    encoder = coalesce(nullif($6, ''), encoder),
    gpu = $7
WHERE id = $1;

-- name: IncWorkerNodeJobsDone :exec
UPDATE worker_nodes SET jobs_done = jobs_done + 1, updated_at = now() WHERE id = $1;

-- name: IncWorkerNodeJobsFailed :exec
UPDATE worker_nodes SET jobs_failed = jobs_failed + 1, updated_at = now() WHERE id = $1;

-- name: SetWorkerNodeStatus :execrows
UPDATE worker_nodes SET status = $2, updated_at = now() WHERE id = $1;

-- name: DeleteWorkerNode :execrows
DELETE FROM worker_nodes WHERE id = $1;

-- name: ListWorkerNodes :many
SELECT id, label, token_hash, status, hostname, os, version, encoder, gpu, last_seen_at, last_seen_ip,
       jobs_done, jobs_failed, created_at, updated_at
FROM worker_nodes
ORDER BY created_at DESC;

-- name: CountOnlineWorkerNodes :one
SELECT count(*)::bigint
FROM worker_nodes
WHERE status = 'active' AND last_seen_at >= now() - make_interval(mins => 2);

-- name: CreateEdgeNode :one
INSERT INTO edge_nodes (label, token_hash)
VALUES ($1, $2)
RETURNING id, label, token_hash, status, hostname, version, public_url, region, last_seen_at, last_seen_ip, created_at;

-- name: GetEdgeNodeByTokenHash :one
SELECT id, label, token_hash, status, hostname, version, public_url, region, last_seen_at, last_seen_ip, created_at
FROM edge_nodes
WHERE token_hash = $1 AND status = 'active';

-- name: TouchEdgeNode :exec
UPDATE edge_nodes
SET last_seen_at = now(),
    last_seen_ip = $2,
    hostname = coalesce(nullif($3, ''), hostname),
    version = coalesce(nullif($4, ''), version),
    public_url = coalesce(nullif($5, ''), public_url)
WHERE id = $1;

-- name: SetEdgeNodeStatus :execrows
UPDATE edge_nodes SET status = $2 WHERE id = $1;

-- name: DeleteEdgeNode :execrows
DELETE FROM edge_nodes WHERE id = $1;

-- name: ListEdgeNodes :many
SELECT id, label, token_hash, status, hostname, version, public_url, region, last_seen_at, last_seen_ip, created_at
FROM edge_nodes
ORDER BY created_at DESC;
