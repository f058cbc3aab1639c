-- Platform audit log (no row-level security).

-- name: InsertPlatformAuditEvent :exec
INSERT INTO platform_audit_events (admin_id, action, target, metadata, ip)
VALUES ($1, $2, $3, $4, $5);

-- name: ListPlatformOwnActions :many
SELECT p.id, p.admin_id, coalesce(a.email, '') AS admin_email, p.action, p.target, p.metadata, p.ip, p.created_at
FROM platform_audit_events p
LEFT JOIN platform_admins a ON a.id = p.admin_id
WHERE ($1 = '' OR p.action ILIKE '%' || $1 || '%')
ORDER BY p.created_at DESC
LIMIT $2 OFFSET $3;
