-- Daily download series of the file store, grouped by UTC date whatever the
-- session's time zone (run inside the tenant's transaction).

-- name: StoreTenantDailyUTC :many
SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') AS day,
       count(*)::bigint AS downloads,
       coalesce(sum(bytes), 0)::bigint AS bytes
FROM store_download_events
WHERE tenant_id = $1 AND created_at >= now() - make_interval(days => $2)
GROUP BY 1
ORDER BY 1;

-- name: StoreAssetDailyUTC :many
SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') AS day,
       count(*)::bigint AS downloads,
       coalesce(sum(bytes), 0)::bigint AS bytes
FROM store_download_events
WHERE tenant_id = $1 AND asset_id = $2 AND created_at >= now() - make_interval(days => $3)
GROUP BY 1
ORDER BY 1;
