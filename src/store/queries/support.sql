-- Support chat between each tenant and the operators (platform-relaxed).

-- name: SendSupportMessage :one
INSERT INTO support_messages (tenant_id, sender, author_id, body, read_by_admin, read_by_tenant)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, tenant_id, sender, author_id, body, read_by_admin, read_by_tenant, created_at,
          '' AS author_email, '' AS author_name;

-- name: ListSupportMessages :many
SELECT s.id, s.tenant_id, s.sender, s.author_id, s.body, s.read_by_admin, s.read_by_tenant, s.created_at,
       coalesce(u.email, '') AS author_email, coalesce(u.name, '') AS author_name
FROM support_messages s
LEFT JOIN users u ON u.id = s.author_id
WHERE s.tenant_id = $1
ORDER BY s.created_at ASC
LIMIT $2;

-- name: MarkSupportReadByTenant :exec
UPDATE support_messages SET read_by_tenant = true
WHERE tenant_id = $1 AND sender = 'admin' AND NOT read_by_tenant;

-- name: MarkSupportReadByAdmin :exec
UPDATE support_messages SET read_by_admin = true
WHERE tenant_id = $1 AND sender = 'tenant' AND NOT read_by_admin;

-- name: CountSupportUnreadForTenant :one
SELECT count(*)::bigint FROM support_messages
WHERE tenant_id = $1 AND sender = 'admin' AND NOT read_by_tenant;

-- name: ListSupportThreads :many
SELECT s.tenant_id, t.name AS tenant_name, t.slug AS tenant_slug,
       count(*)::bigint AS total,
       count(*) FILTER (WHERE s.sender = 'tenant' AND NOT s.read_by_admin)::bigint AS unread_for_admin,
       max(s.created_at) AS last_at,
       (SELECT s2.body FROM support_messages s2
        WHERE s2.tenant_id = s.tenant_id
        ORDER BY s2.created_at DESC
        LIMIT 1) AS last_body
FROM support_messages s
JOIN tenants t ON t.id = s.tenant_id
GROUP BY s.tenant_id, t.name, t.slug
ORDER BY max(s.created_at) DESC;
