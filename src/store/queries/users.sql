-- Tenant-side users (platform-relaxed: every query also names the tenant where it takes one).

-- name: CreateUser :one
INSERT INTO users (tenant_id, email, password_hash, name, role, email_verified)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, tenant_id, email, password_hash, name, role, status, created_at, updated_at, email_verified;

-- name: GetUserByEmail :one
SELECT id, tenant_id, email, password_hash, name, role, status, created_at, updated_at, email_verified
FROM users
WHERE tenant_id = $1 AND email = $2;

-- name: GetUserByID :one
SELECT id, tenant_id, email, password_hash, name, role, status, created_at, updated_at, email_verified
FROM users
WHERE id = $1 AND tenant_id = $2;

-- name: GetTenantOwnerEmail :one
SELECT email
FROM users
WHERE tenant_id = $1 AND role = 'owner'
ORDER BY created_at
LIMIT 1;

-- name: ListUsers :many
SELECT id, tenant_id, email, password_hash, name, role, status, created_at, updated_at, email_verified
FROM users
WHERE tenant_id = $1
ORDER BY created_at
LIMIT $2 OFFSET $3;

-- name: UpdateUserRole :exec
UPDATE users SET role = $3, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: SetUserStatus :exec
UPDATE users SET status = $3, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: SetUserEmailVerified :exec
UPDATE users SET email_verified = true, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: GetUserTOTP :one
SELECT totp_secret, totp_enabled FROM users WHERE id = $1;

-- name: ClaimUserTOTPStep :execrows
UPDATE users SET totp_last_step = $3
WHERE id = $1 AND tenant_id = $2 AND (totp_last_step IS NULL OR totp_last_step < $3);

-- name: SetUserTOTP :exec
UPDATE users SET totp_secret = $3, totp_enabled = $4, updated_at = now() WHERE id = $1 AND tenant_id = $2;
