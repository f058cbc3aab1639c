-- Tenant API keys (platform-relaxed: the prefix lookup runs before the tenant is known).

-- name: CreateAPIKey :one
INSERT INTO api_keys (tenant_id, name, prefix, key_hash, permissions, expires_at)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, tenant_id, name, prefix, key_hash, permissions, last_used_at, expires_at, created_at, revoked_at;

-- name: GetAPIKeyByPrefix :one
SELECT id, tenant_id, name, prefix, key_hash, permissions, last_used_at, expires_at, created_at, revoked_at
FROM api_keys
WHERE prefix = $1
  AND revoked_at IS NULL
  AND (expires_at IS NULL OR expires_at > now());

-- name: TouchAPIKey :exec
UPDATE api_keys SET last_used_at = now() WHERE id = $1;

-- name: RevokeAPIKey :execrows
UPDATE api_keys SET revoked_at = coalesce(revoked_at, now()) WHERE id = $1 AND tenant_id = $2;

-- name: ListAPIKeys :many
SELECT id, tenant_id, name, prefix, key_hash, permissions, last_used_at, expires_at, created_at, revoked_at
FROM api_keys
WHERE tenant_id = $1
ORDER BY created_at DESC
LIMIT $2 OFFSET $3;
