-- Tenant audit log (platform-relaxed).

-- name: CreateAuditEvent :exec
INSERT INTO audit_events (tenant_id, actor_id, action, target, metadata, ip, user_agent)
VALUES ($1, $2, $3, $4, $5, $6, $7);

-- name: ListAuditEvents :many
SELECT id, tenant_id, actor_id, action, target, metadata, ip, created_at
FROM audit_events
WHERE tenant_id = $1
ORDER BY created_at DESC
LIMIT $2 OFFSET $3;

-- name: DeleteAuditEventsOlderThan :execrows
DELETE FROM audit_events WHERE created_at < now() - make_interval(days => $1::int);

-- name: ListUserLoginHistory :many
SELECT created_at, ip, user_agent
FROM audit_events
WHERE actor_id = $1 AND action = 'auth.login'
ORDER BY created_at DESC
LIMIT $2;
