-- Parked gateway events, the per-reference lock that orders parking against
-- linking, and the per-currency and bounded report sums of billing.

-- name: LockPaymentRef :exec
-- Held to the end of the transaction; a hash collision only serialises more.
SELECT pg_advisory_xact_lock(hashtextextended($1::text, 7101));

-- name: ParkPaymentEvent :execrows
-- The dedupe record and the kept event in one row; 0 rows: seen before.
INSERT INTO webhook_events (gateway, event_id, parked_type, parked_sub_ref, parked_period_end)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (gateway, event_id) DO NOTHING;

-- name: TakeParkedPaymentEvents :many
-- Their records stay, so a redelivery is still a duplicate.
WITH taken AS (
  UPDATE webhook_events
  SET parked_type = '', parked_sub_ref = '', parked_period_end = NULL
  FROM (SELECT id, parked_type AS type, parked_sub_ref AS sub_ref, parked_period_end AS period_end
        FROM webhook_events
        WHERE gateway = $1 AND parked_sub_ref = $2 AND parked_type <> ''
        FOR UPDATE) old
  WHERE webhook_events.id = old.id
  RETURNING webhook_events.gateway, webhook_events.event_id, old.type, old.sub_ref, old.period_end,
            webhook_events.received_at
)
SELECT gateway, event_id, type, sub_ref, period_end, received_at
FROM taken
ORDER BY received_at, event_id;

-- name: SumUsageBetween :many
SELECT metric, coalesce(sum(quantity), 0)::bigint AS total
FROM usage_records
WHERE tenant_id = $1 AND created_at >= $2 AND created_at <= $3
GROUP BY metric;

-- name: InvoiceStatusCurrencyTotals :many
SELECT status, currency, count(*)::bigint AS count, coalesce(sum(amount_cents), 0)::bigint AS cents
FROM invoices
GROUP BY status, currency
ORDER BY status, currency;
