-- Playback beacons and their per-asset analytics (platform-relaxed).
-- A session's values are cumulative, so its maxima are its totals.

-- name: InsertPlaybackEvent :exec
INSERT INTO playback_events (tenant_id, asset_id, session_id, position, watched, rebuffers, startup_ms, error,
                             country, device)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10);

-- name: AssetAnalytics :one
WITH s AS (
  SELECT session_id, max(watched) AS watched, max(rebuffers) AS rebuffers, max(startup_ms) AS startup_ms,
         bool_or(error <> '') AS errored
  FROM playback_events
  WHERE tenant_id = $1 AND asset_id = $2 AND created_at >= now() - make_interval(days => $3::int)
  GROUP BY session_id
)
SELECT count(*)::bigint AS views,
       coalesce(sum(watched), 0)::double precision AS total_watch_seconds,
       coalesce(avg(watched), 0)::double precision AS avg_watch_seconds,
       coalesce(avg(rebuffers), 0)::double precision AS avg_rebuffers,
       COALESCE(AVG(NULLIF(startup_ms, 0)), 0)::double precision AS avg_startup_ms,
       count(*) FILTER (WHERE errored)::bigint AS error_sessions
FROM s;

-- name: AssetRetention :many
WITH s AS (
  SELECT session_id,
         -- LEAST skips NULL, so an unknown duration is tested apart: no session reaches any bucket.
         CASE WHEN NULLIF($4::double precision, 0) IS NOT NULL
              THEN LEAST(9, FLOOR((max(position) / NULLIF($4::double precision, 0)) * 10))::int END AS reached
  FROM playback_events
  WHERE tenant_id = $1 AND asset_id = $2 AND created_at >= now() - make_interval(days => $3::int)
  GROUP BY session_id
)
SELECT b.bucket::int AS bucket,
       count(DISTINCT s.session_id) FILTER (WHERE s.reached >= b.bucket)::bigint AS sessions
FROM generate_series(0, 9) AS b(bucket)
CROSS JOIN s
GROUP BY b.bucket
ORDER BY b.bucket;

-- name: AssetAnalyticsByCountry :many
SELECT COALESCE(NULLIF(country, ''), 'unknown') AS country, count(DISTINCT session_id)::bigint AS views
FROM playback_events
WHERE tenant_id = $1 AND asset_id = $2 AND created_at >= now() - make_interval(days => $3::int)
GROUP BY 1
ORDER BY views DESC
LIMIT 10;

-- name: AssetAnalyticsByDevice :many
SELECT COALESCE(NULLIF(device, ''), 'unknown') AS device, count(DISTINCT session_id)::bigint AS views
FROM playback_events
WHERE tenant_id = $1 AND asset_id = $2 AND created_at >= now() - make_interval(days => $3::int)
GROUP BY 1
ORDER BY views DESC;
