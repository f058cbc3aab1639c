-- Platform operators (no row-level security).

-- name: GetPlatformAdminByEmail :one
SELECT id, email, password_hash, name, status, created_at, updated_at
FROM platform_admins
WHERE email = $1;

-- name: CreatePlatformAdmin :one
INSERT INTO platform_admins (email, password_hash, name)
VALUES ($1, $2, $3)
RETURNING id, email, password_hash, name, status, created_at, updated_at;

-- name: SetPlatformAdminStatus :exec
UPDATE platform_admins SET status = $2, updated_at = now() WHERE id = $1;

-- name: ListPlatformAdmins :many
SELECT id, email, password_hash, name, status, created_at, updated_at
FROM platform_admins
ORDER BY created_at;

-- name: GetPlatformAdminByID :one
SELECT id, email, password_hash, name, status, created_at, updated_at
FROM platform_admins
WHERE id = $1;

-- name: GetPlatformAdminTOTP :one
SELECT totp_secret, totp_enabled FROM platform_admins WHERE id = $1;

-- name: ClaimPlatformAdminTOTPStep :execrows
UPDATE platform_admins SET totp_last_step = $2 WHERE id = $1 AND (totp_last_step IS NULL OR totp_last_step < $2);

-- name: SetPlatformAdminTOTP :exec
UPDATE platform_admins SET totp_secret = $2, totp_enabled = $3, updated_at = now() WHERE id = $1;

-- name: SetPlatformAdminPassword :exec
UPDATE platform_admins SET password_hash = $2, updated_at = now() WHERE id = $1;
