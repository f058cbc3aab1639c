-- Parked gateway events, the per-reference lock that orders parking against
-- linking, and the per-currency and bounded report sums of billing.

-- name: LockPaymentRef :exec
-- Held to the end of the transaction; a hash collision only serialises more.
SELECT pg_advisory_xact_lock(hashtextextended($1::text, 7101));

-- name: ParkPaymentEvent :exec
INSERT INTO payment_events_parked (gateway, event_id, type, sub_ref, period_end)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (gateway, event_id) DO NOTHING;

-- name: TakeParkedPaymentEvents :many
WITH taken AS (
  DELETE FROM payment_events_parked
  WHERE gateway = $1 AND sub_ref = $2
  RETURNING gateway, event_id, type, sub_ref, period_end, received_at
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
