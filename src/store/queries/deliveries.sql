-- Webhook delivery outbox (platform-relaxed: the worker claims due rows of every tenant).

-- name: CreateDelivery :exec
INSERT INTO webhook_deliveries (tenant_id, webhook_id, event_id, event_type, payload, next_retry_at)
VALUES ($1, $2, $3, $4, $5, now());

-- name: ClaimDueDeliveries :many
-- Claims, not just reads: the due rows are locked (rows another claimer holds
-- are skipped) and leased by pushing next_retry_at past the time the worker
-- needs to post the whole batch (15 s per delivery, one at a time), so two
-- delivery loops never post the same delivery. Recording the outcome
-- (MarkDelivered, ScheduleRetry) ends the lease; a worker that dies leaves the
-- rows due again when the lease runs out. The rows carry the due time that
-- made them eligible and come earliest due first.
WITH due AS (
  SELECT id, next_retry_at AS due_at
  FROM webhook_deliveries
  WHERE status IN ('pending', 'failed') AND next_retry_at <= now()
  ORDER BY next_retry_at ASC
  LIMIT $1
  FOR UPDATE SKIP LOCKED
), leased AS (
  UPDATE webhook_deliveries d
  SET next_retry_at = now() + make_interval(secs => 60 + 20 * $1::int)
  FROM due
  WHERE d.id = due.id
  RETURNING d.id, d.tenant_id, d.webhook_id, d.event_id, d.event_type, d.payload, d.status, d.attempts,
            d.last_status, d.last_error, due.due_at, d.created_at, d.updated_at
)
SELECT id, tenant_id, webhook_id, event_id, event_type, payload, status, attempts, last_status, last_error,
       due_at AS next_retry_at, created_at, updated_at
FROM leased
ORDER BY due_at ASC, id;

-- name: ListDeliveriesForTenant :many
SELECT id, tenant_id, webhook_id, event_id, event_type, payload, status, attempts, last_status, last_error,
       next_retry_at, created_at, updated_at
FROM webhook_deliveries
WHERE tenant_id = $1
ORDER BY created_at DESC
LIMIT $2 OFFSET $3;

-- name: MarkDelivered :exec
UPDATE webhook_deliveries
SET status = 'delivered', attempts = attempts + 1, last_status = $2, updated_at = now()
WHERE id = $1;

-- name: ScheduleRetry :exec
UPDATE webhook_deliveries
SET status = $2, attempts = attempts + 1, last_status = $3, last_error = $4, next_retry_at = $5, updated_at = now()
WHERE id = $1;
