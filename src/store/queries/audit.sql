-- Tenant audit log (platform-relaxed).

-- name: CreateAuditEvent :exec
INSERT INTO audit_events (tenant_id, actor_id, action, target, metadata, ip, user_agent)
VALUES ($1, $2, $3, $4, $5, $6, $7);

-- name: ListAuditEvents :many
-- With the acting member's e-mail, which the log shows ("" for other actors).
SELECT e.id, e.tenant_id, e.actor_id, e.action, e.target, e.metadata, e.ip, e.created_at,
       coalesce(u.email, '') AS actor_email
FROM audit_events e
LEFT JOIN users u ON u.id = e.actor_id AND u.tenant_id = e.tenant_id
WHERE e.tenant_id = $1
ORDER BY e.created_at DESC
LIMIT $2 OFFSET $3;

-- name: DeleteAuditEventsOlderThan :execrows
DELETE FROM audit_events WHERE created_at < now() - make_interval(days => $1::int);

-- name: ListUserLoginHistory :many
SELECT created_at, ip, user_agent
FROM audit_events
WHERE actor_id = $1 AND action = 'auth.login'
ORDER BY created_at DESC
LIMIT $2;
