-- Embed access switches on the tenant row.

-- name: GetEmbedAccess :one
SELECT embed_enabled, embed_domains FROM tenants WHERE id = $1;

-- name: SetEmbedAccess :exec
UPDATE tenants SET embed_enabled = $2, embed_domains = $3, updated_at = now() WHERE id = $1;
