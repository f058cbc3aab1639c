-- Webhook subscriptions (strict row-level security). The secret column is
-- encrypted and decrypted by the query methods.

-- name: CreateWebhook :one
INSERT INTO webhooks (tenant_id, url, secret, events, active)
VALUES ($1, $2, $3, $4, $5)
RETURNING id, tenant_id, url, secret, events, active, created_at;

-- name: DeleteWebhook :execrows
DELETE FROM webhooks WHERE id = $1 AND tenant_id = $2;

-- name: ListActiveWebhooksForTenant :many
SELECT id, tenant_id, url, secret, events, active, created_at
FROM webhooks
WHERE tenant_id = $1 AND active;

-- name: ListWebhooks :many
SELECT id, tenant_id, url, secret, events, active, created_at
FROM webhooks
WHERE tenant_id = $1
ORDER BY created_at DESC;

-- name: SetWebhookActive :exec
UPDATE webhooks SET active = $3 WHERE id = $1 AND tenant_id = $2;
