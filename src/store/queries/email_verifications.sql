-- E-mail verification tokens (no row-level security); only the SHA-256 of the token is stored.

-- name: CreateEmailVerification :one
INSERT INTO email_verifications (tenant_id, user_id, token_hash, expires_at)
VALUES ($1, $2, $3, $4)
RETURNING id, tenant_id, user_id, token_hash, expires_at, used_at, created_at;

-- name: GetEmailVerificationByHash :one
SELECT id, tenant_id, user_id, token_hash, expires_at, used_at, created_at
FROM email_verifications
WHERE token_hash = $1 AND used_at IS NULL AND expires_at > now();

-- name: ConsumeEmailVerification :execrows
UPDATE email_verifications SET used_at = now() WHERE id = $1 AND used_at IS NULL;
