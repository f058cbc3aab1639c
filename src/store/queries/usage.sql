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

-- Stored bytes per prefix (platform-relaxed; every write names the tenant).
-- A measure replaces the recorded one only when its listing began no
-- earlier: of two programs listing one prefix, the later listing wins.
-- name: RecordStoredPrefix :exec
INSERT INTO stored_prefixes AS s (tenant_id, kind, owner_id, bytes, measured_at)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (tenant_id, kind, owner_id) DO UPDATE SET bytes = excluded.bytes, measured_at = excluded.measured_at
WHERE s.measured_at <= excluded.measured_at;

-- An emptied prefix of an owner that is gone, unless measured since.
-- name: DeleteStoredPrefix :exec
DELETE FROM stored_prefixes
WHERE tenant_id = $1 AND kind = $2 AND owner_id = $3 AND measured_at <= $4;

-- The prefixes the re-count takes next: assets never measured (oldest
-- first), then measures taken before the given time (oldest first). Derived
-- assets have no objects of their own.
-- name: ListStoredPrefixesDue :many
(SELECT a.tenant_id, 'assets'::text AS kind, a.id AS owner_id FROM assets a
 WHERE a.parent_asset_id IS NULL
   AND NOT EXISTS (SELECT 1 FROM stored_prefixes s
                   WHERE s.tenant_id = a.tenant_id AND s.kind = 'assets' AND s.owner_id = a.id)
 ORDER BY a.created_at LIMIT $1)
UNION ALL
(SELECT tenant_id, kind, owner_id FROM stored_prefixes WHERE measured_at < $2 ORDER BY measured_at LIMIT $1);

-- The sessions a live program runs now: their prefixes grow.
-- name: ListRunningLivePrefixes :many
SELECT tenant_id, 'live'::text AS kind, id AS owner_id FROM live_streams
WHERE ingest_node = $1 AND status = 'live'
ORDER BY started_at;

-- Ended sessions whose prefix was not measured since they ended (oldest
-- first): those that ended before measuring began, or whose measure failed.
-- name: ListUnmeasuredLivePrefixes :many
SELECT l.tenant_id, 'live'::text AS kind, l.id AS owner_id FROM live_streams l
WHERE l.status <> 'live'
  AND NOT EXISTS (SELECT 1 FROM stored_prefixes s
                  WHERE s.tenant_id = l.tenant_id AND s.kind = 'live' AND s.owner_id = l.id
                    AND s.measured_at >= coalesce(l.ended_at, l.started_at))
ORDER BY l.started_at
LIMIT $1;
