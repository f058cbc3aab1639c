-- Log of outbound communications (no row-level security).

-- name: InsertCommsLog :exec
INSERT INTO comms_log (channel, recipient, subject, body, purpose, tenant_id, user_id, status, error, provider)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10);

-- name: ListCommsLog :many
SELECT id, channel, recipient, subject, body, purpose, tenant_id, user_id, status, error, provider, created_at
FROM comms_log
WHERE ($1 = '' OR channel = $1)
  AND ($2 = '' OR recipient ILIKE '%' || $2 || '%')
ORDER BY created_at DESC
LIMIT $3 OFFSET $4;
