-- DMCA takedowns and abuse reports (platform tables, no row-level security;
-- the tenant's view filters by tenant itself).

-- name: CreateDmcaTakedown :one
INSERT INTO dmca_takedowns (tenant_id, asset_id, asset_name, complainant, reason)
VALUES ($1, $2, $3, $4, $5)
RETURNING id, tenant_id, asset_id, asset_name, complainant, reason, status, created_at, reverted_at;

-- name: ListDmcaTakedowns :many
SELECT d.id, d.tenant_id, coalesce(t.name, '') AS tenant_name, d.asset_id, d.asset_name, d.complainant, d.reason,
       d.status, d.created_at, d.reverted_at
FROM dmca_takedowns d
LEFT JOIN tenants t ON t.id = d.tenant_id
ORDER BY d.created_at DESC
LIMIT $1 OFFSET $2;

-- name: ListDmcaTakedownsByTenant :many
SELECT asset_id, asset_name, reason, status, created_at, reverted_at
FROM dmca_takedowns
WHERE tenant_id = $1
ORDER BY created_at DESC
LIMIT $2 OFFSET $3;

-- name: GetDmcaTakedown :one
SELECT id, tenant_id, asset_id, asset_name, complainant, reason, status, created_at, reverted_at
FROM dmca_takedowns
WHERE id = $1;

-- name: CountActiveDmcaByAsset :one
SELECT count(*)::bigint FROM dmca_takedowns WHERE asset_id = $1 AND status = 'active';

-- name: RevertDmcaTakedown :execrows
UPDATE dmca_takedowns SET status = 'reverted', reverted_at = now() WHERE id = $1 AND status = 'active';

-- name: CreateDmcaReport :one
INSERT INTO dmca_reports (asset_id, tenant_id, asset_name, reporter, reason, reporter_ip)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, asset_id, tenant_id, asset_name, reporter, reason, reporter_ip, status, created_at, handled_at;

-- name: ListDmcaReports :many
SELECT r.id, r.asset_id, r.tenant_id, coalesce(t.name, '') AS tenant_name, r.asset_name, r.reporter, r.reason,
       r.reporter_ip, r.status, r.created_at, r.handled_at
FROM dmca_reports r
LEFT JOIN tenants t ON t.id = r.tenant_id
ORDER BY (r.status = 'open') DESC, r.created_at DESC
LIMIT $1 OFFSET $2;

-- name: MarkDmcaReportHandled :execrows
UPDATE dmca_reports SET status = $2, handled_at = now() WHERE id = $1;
