-- Password-reset tokens (no row-level security) and the password update they lead to.

-- name: CreatePasswordReset :one
INSERT INTO password_resets (tenant_id, user_id, token_hash, expires_at)
VALUES ($1, $2, $3, $4)
RETURNING id, tenant_id, user_id, token_hash, expires_at, used_at, created_at;

-- name: GetPasswordResetByHash :one
SELECT id, tenant_id, user_id, token_hash, expires_at, used_at, created_at
FROM password_resets
WHERE token_hash = $1 AND used_at IS NULL AND expires_at > now();

-- name: ConsumePasswordReset :execrows
UPDATE password_resets SET used_at = now() WHERE id = $1 AND used_at IS NULL;

-- name: SetUserPassword :exec
UPDATE users SET password_hash = $3 WHERE id = $1 AND tenant_id = $2;
