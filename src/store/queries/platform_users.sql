-- Operator-side user queries (run with no tenant set).

-- name: ListPlatformUsers :many
SELECT u.id, u.tenant_id, t.name AS tenant_name, t.slug AS tenant_slug, u.email, u.name, u.role, u.status,
       u.email_verified, u.last_seen_at, u.last_seen_ip, u.last_seen_ua, u.created_at
FROM users u
JOIN tenants t ON t.id = u.tenant_id
WHERE ($1 = '' OR u.email ILIKE '%' || $1 || '%')
  AND ($2 = '' OR u.status = $2)
  AND ($3 = '' OR u.role = $3)
ORDER BY u.created_at DESC
LIMIT $4 OFFSET $5;

-- name: GetPlatformUser :one
SELECT u.id, u.tenant_id, t.name AS tenant_name, t.slug AS tenant_slug, u.email, u.name, u.role, u.status,
       u.email_verified, u.last_seen_at, u.last_seen_ip, u.last_seen_ua, u.created_at
FROM users u
JOIN tenants t ON t.id = u.tenant_id
WHERE u.id = $1;

-- name: ListTenantUsers :many
SELECT u.id, u.tenant_id, t.name AS tenant_name, t.slug AS tenant_slug, u.email, u.name, u.role, u.status,
       u.email_verified, u.last_seen_at, u.last_seen_ip, u.last_seen_ua, u.created_at
FROM users u
JOIN tenants t ON t.id = u.tenant_id
WHERE u.tenant_id = $1
ORDER BY u.created_at;

-- name: GetUserByEmailGlobal :one
-- One address may exist in several tenants: the earliest account wins, so a
-- login or reset by address always reaches the same user.
SELECT id, tenant_id, email, password_hash, name, role, status, created_at, updated_at, email_verified
FROM users
WHERE lower(email) = lower($1)
ORDER BY created_at, id
LIMIT 1;

-- name: CountTenantAssets :one
SELECT count(*)::bigint FROM assets WHERE tenant_id = $1;

-- name: SetPlatformUserStatus :execrows
UPDATE users SET status = $2, updated_at = now() WHERE id = $1;

-- name: SetPlatformUserVerified :execrows
UPDATE users SET email_verified = $2, updated_at = now() WHERE id = $1;

-- name: TouchUserLastSeen :exec
UPDATE users SET last_seen_at = now(), last_seen_ip = $2, last_seen_ua = $3 WHERE id = $1;

-- name: ListUsersByEmailGlobal :many
-- Every account with the address in any tenant, so a reset by address can
-- refuse to pick one of several.
SELECT u.id, u.tenant_id, t.slug AS tenant_slug, u.email
FROM users u
JOIN tenants t ON t.id = u.tenant_id
WHERE lower(u.email) = lower($1)
ORDER BY u.created_at, u.id;
