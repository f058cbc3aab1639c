-- Custom domains, one per tenant (platform-relaxed).

-- name: GetTenantDomain :one
SELECT id, tenant_id, domain, method, status, verify_token, created_at, updated_at
FROM tenant_domains
WHERE tenant_id = $1;

-- name: UpsertTenantDomain :one
INSERT INTO tenant_domains (tenant_id, domain, method, verify_token, status)
VALUES ($1, $2, $3, $4, 'pending')
ON CONFLICT (tenant_id) DO UPDATE
SET domain = EXCLUDED.domain,
    method = EXCLUDED.method,
    verify_token = EXCLUDED.verify_token,
    status = 'pending',
    updated_at = now()
RETURNING id, tenant_id, domain, method, status, verify_token, created_at, updated_at;

-- name: DeleteTenantDomain :exec
DELETE FROM tenant_domains WHERE tenant_id = $1;

-- name: SetTenantDomainStatus :execrows
UPDATE tenant_domains SET status = $2, updated_at = now() WHERE id = $1;

-- name: ListAllTenantDomains :many
SELECT d.id, d.tenant_id, coalesce(t.name, '') AS tenant_name, d.domain, d.method, d.status, d.created_at
FROM tenant_domains d
LEFT JOIN tenants t ON t.id = d.tenant_id
ORDER BY d.created_at DESC;
