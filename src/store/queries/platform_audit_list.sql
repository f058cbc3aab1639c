-- The tenant audit log across tenants, for the operator console (no tenant set).

-- name: ListPlatformAuditEvents :many
SELECT a.id, a.tenant_id, coalesce(t.name, '') AS tenant_name, a.actor_id,
       coalesce(u.email, '') AS actor_email, coalesce(u.name, '') AS actor_name, coalesce(u.role, '') AS actor_role,
       a.action, a.target, a.metadata, a.ip, a.user_agent, a.created_at
FROM audit_events a
LEFT JOIN tenants t ON t.id = a.tenant_id
LEFT JOIN users u ON u.id = a.actor_id
WHERE ($1::uuid IS NULL OR a.actor_id = $1)
  AND ($2::uuid IS NULL OR a.tenant_id = $2)
  AND ($3 = '' OR a.action ILIKE '%' || $3 || '%')
ORDER BY a.created_at DESC
LIMIT $4 OFFSET $5;
