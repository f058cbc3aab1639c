-- Tenant event log (strict row-level security).

-- name: CreateEvent :one
INSERT INTO events (tenant_id, type, payload)
VALUES ($1, $2, $3)
RETURNING id, tenant_id, type, payload, created_at;

-- name: ListEvents :many
SELECT id, tenant_id, type, payload, created_at
FROM events
WHERE tenant_id = $1
ORDER BY created_at DESC
LIMIT $2 OFFSET $3;
