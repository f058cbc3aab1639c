-- Usage records: append-only meter per tenant (platform-relaxed); every query
-- filters on the tenant itself, so platform-path sums stay per tenant.

-- name: InsertUsageRecord :exec
INSERT INTO usage_records (tenant_id, metric, quantity, ref)
VALUES ($1, $2, $3, $4);

-- name: SumUsageSince :many
SELECT metric, coalesce(sum(quantity), 0)::bigint AS total
FROM usage_records
WHERE tenant_id = $1 AND created_at >= $2
GROUP BY metric;

-- name: DailyUsageSince :many
SELECT date_trunc('day', created_at) AS day, metric, coalesce(sum(quantity), 0)::bigint AS total
FROM usage_records
WHERE tenant_id = $1 AND created_at >= $2
GROUP BY 1, metric
ORDER BY 1;

-- name: DailyUsageBetween :many
SELECT date_trunc('day', created_at) AS day, metric, coalesce(sum(quantity), 0)::bigint AS total
FROM usage_records
WHERE tenant_id = $1 AND created_at >= $2 AND created_at <= $3
GROUP BY 1, metric
ORDER BY 1;
