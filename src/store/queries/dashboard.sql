-- Installation-wide billing and dashboard figures for the operator console,
-- run on the platform path. Days and months are those of the session's time
-- zone; no gap filling. Calendar-month windows start at the start of the
-- current month minus N-1 months.

-- name: ListAllInvoices :many
SELECT i.id, i.tenant_id, coalesce(t.name, '') AS tenant_name, i.plan, i.currency, i.gateway, i.status,
       i.amount_cents, i.created_at, i.paid_at
FROM invoices i
LEFT JOIN tenants t ON t.id = i.tenant_id
ORDER BY i.created_at DESC
LIMIT $1 OFFSET $2;

-- name: RevenueByMonth :many
SELECT date_trunc('month', created_at) AS month,
       currency,
       coalesce(sum(amount_cents) FILTER (WHERE status = 'paid'), 0)::bigint AS paid_cents,
       (count(*) FILTER (WHERE status = 'paid'))::bigint AS paid_count
FROM invoices
WHERE created_at >= date_trunc('month', now()) - make_interval(months => $1::int - 1)
GROUP BY 1, currency
ORDER BY 1, currency;

-- name: PayingTenantsByMonth :many
SELECT date_trunc('month', created_at) AS month, count(DISTINCT tenant_id)::bigint AS tenants
FROM invoices
WHERE status = 'paid' AND created_at >= date_trunc('month', now()) - make_interval(months => $1::int - 1)
GROUP BY 1
ORDER BY 1;

-- name: InvoiceStatusCounts :many
SELECT status, count(*)::bigint AS count, coalesce(sum(amount_cents), 0)::bigint AS cents
FROM invoices
GROUP BY status
ORDER BY status;

-- name: EstimatedEarningsByCurrency :many
SELECT currency, coalesce(sum(amount_cents), 0)::bigint AS cents
FROM invoices
WHERE status = 'paid' AND paid_at >= now() - interval '30 days'
GROUP BY currency
ORDER BY 2 DESC;

-- name: EgressByMonth :many
SELECT date_trunc('month', created_at) AS month, coalesce(sum(quantity), 0)::bigint AS bytes
FROM usage_records
WHERE metric = 'egress_bytes' AND created_at >= date_trunc('month', now()) - make_interval(months => $1::int - 1)
GROUP BY 1
ORDER BY 1;

-- name: EgressTotal :one
SELECT coalesce(sum(quantity), 0)::bigint
FROM usage_records
WHERE metric = 'egress_bytes' AND created_at >= now() - make_interval(days => $1);

-- name: EgressThisMonth :one
SELECT coalesce(sum(quantity), 0)::bigint
FROM usage_records
WHERE metric = 'egress_bytes' AND created_at >= date_trunc('month', now());

-- name: PlatformOverviewCounts :one
-- Assets, jobs and stored bytes from tenant_counts (kept by triggers).
WITH t AS (
  SELECT count(*) FILTER (WHERE status <> 'deleted') AS n, count(*) FILTER (WHERE status = 'active') AS active
  FROM tenants
), u AS (
  SELECT count(*) AS n, count(*) FILTER (WHERE last_seen_at >= now() - interval '7 days') AS active FROM users
), c AS (
  SELECT coalesce(sum(n) FILTER (WHERE kind = 'asset'), 0) AS assets,
         coalesce(sum(n) FILTER (WHERE kind = 'job'), 0) AS jobs,
         coalesce(sum(bytes) FILTER (WHERE kind IN ('asset', 'rendition')), 0) AS bytes
  FROM tenant_counts
)
SELECT t.n::bigint AS tenants, t.active::bigint AS active_tenants, u.n::bigint AS users,
       u.active::bigint AS active_users, c.assets::bigint AS assets, c.jobs::bigint AS jobs,
       c.bytes::bigint AS storage_bytes
FROM t, u, c;

-- name: CountTenantsByStatus :many
SELECT status AS key, count(*)::bigint AS count FROM tenants GROUP BY status ORDER BY 2 DESC;

-- name: CountUsersByRole :many
SELECT role AS key, count(*)::bigint AS count FROM users GROUP BY role ORDER BY 2 DESC;

-- name: CountAssetsByStatus :many
SELECT key, sum(n)::bigint AS count FROM tenant_counts WHERE kind = 'video' GROUP BY key HAVING sum(n) > 0
ORDER BY 2 DESC;

-- name: CountJobsByStatus :many
SELECT key, sum(n)::bigint AS count FROM tenant_counts WHERE kind = 'job' GROUP BY key HAVING sum(n) > 0
ORDER BY 2 DESC;

-- name: TenantSignupsTimeseries :many
SELECT date_trunc('day', created_at) AS day, count(*)::bigint AS count
FROM tenants
WHERE created_at >= now() - make_interval(days => $1)
GROUP BY 1
ORDER BY 1;

-- name: PlaysTimeseries :many
-- The window's first, partial day from the events; the whole days after it
-- from the roll-up (see RollupPlaybackEvents). The bounds are written out
-- (not taken from a CTE) so they become index bounds.
SELECT day, plays FROM (
  SELECT date_trunc('day', now() - make_interval(days => $1)) AS day, count(DISTINCT session_id)::bigint AS plays
  FROM playback_events
  WHERE created_at >= now() - make_interval(days => $1)
    AND created_at < date_trunc('day', now() - make_interval(days => $1)) + interval '1 day'
  UNION ALL
  SELECT day, sessions FROM playback_days WHERE day > date_trunc('day', now() - make_interval(days => $1))
) x
WHERE plays > 0
ORDER BY day;

-- name: TopTenantsByPlays :many
-- A session counts once, on the day of its last event; watched is cumulative
-- within a session, so a session adds its largest value. Sessions last seen
-- on the window's first day are read one by one (they may end before it).
WITH s AS (
  SELECT tenant_id, sessions AS plays, watched
  FROM playback_tenant_days WHERE day > date_trunc('day', now() - make_interval(days => $1))
  UNION ALL
  SELECT tenant_id, 1, watched
  FROM playback_sessions
  WHERE last_at >= now() - make_interval(days => $1)
    AND last_at < date_trunc('day', now() - make_interval(days => $1)) + interval '1 day'
)
SELECT s.tenant_id, t.name AS tenant_name, sum(s.plays)::bigint AS plays,
       coalesce(sum(s.watched), 0)::double precision AS watch_seconds
FROM s
JOIN tenants t ON t.id = s.tenant_id
GROUP BY s.tenant_id, t.name
HAVING sum(s.plays) > 0
ORDER BY 3 DESC, 1
LIMIT $2;

-- name: TopTenantsByStorage :many
SELECT c.tenant_id, t.name AS tenant_name, c.bytes
FROM tenant_counts c
JOIN tenants t ON t.id = c.tenant_id
WHERE c.kind = 'asset' AND c.n > 0
ORDER BY 3 DESC
LIMIT $1;

-- name: PlaysByCountry :many
-- As TopTenantsByPlays, per non-empty country.
WITH s AS (
  SELECT key, sessions
  FROM playback_dim_days WHERE dim = 'country' AND day > date_trunc('day', now() - make_interval(days => $1))
  UNION ALL
  SELECT key, 1
  FROM playback_session_dims
  WHERE dim = 'country' AND last_at >= now() - make_interval(days => $1)
    AND last_at < date_trunc('day', now() - make_interval(days => $1)) + interval '1 day'
)
SELECT key, sum(sessions)::bigint AS plays
FROM s
GROUP BY key
HAVING sum(sessions) > 0
ORDER BY 2 DESC, 1
LIMIT 20;

-- name: PlaysByDevice :many
-- As TopTenantsByPlays, per non-empty device.
WITH s AS (
  SELECT key, sessions
  FROM playback_dim_days WHERE dim = 'device' AND day > date_trunc('day', now() - make_interval(days => $1))
  UNION ALL
  SELECT key, 1
  FROM playback_session_dims
  WHERE dim = 'device' AND last_at >= now() - make_interval(days => $1)
    AND last_at < date_trunc('day', now() - make_interval(days => $1)) + interval '1 day'
)
SELECT key, sum(sessions)::bigint AS plays
FROM s
GROUP BY key
HAVING sum(sessions) > 0
ORDER BY 2 DESC, 1
LIMIT 20;

-- name: RevenueByCurrency :many
SELECT currency, coalesce(sum(amount_cents), 0)::bigint AS cents, count(*)::bigint AS count
FROM invoices
WHERE status = 'paid' AND paid_at >= now() - make_interval(days => $1)
GROUP BY currency
ORDER BY 2 DESC;

-- name: CountPendingInvoices :one
SELECT count(*)::bigint FROM invoices WHERE status = 'pending';

-- name: CountActiveSubscriptions :one
SELECT count(*)::bigint FROM subscriptions WHERE status = 'active';

-- name: RecentSignups :many
SELECT name AS tenant_name, slug, status, created_at
FROM tenants
ORDER BY created_at DESC
LIMIT $1;

-- name: RollupPlaybackEvents :one
-- Moves up to $1 queued events into the playback roll-ups (see the migration
-- that made them) and answers how many it moved. One statement, so every part
-- sees the same events; callers hold the "playback rollup" lock (LockForTx)
-- so one runs at a time. A session's earlier entry is taken out of its day
-- before it is counted on its new last day.
WITH batch AS (
  DELETE FROM playback_rollup_pending
  WHERE id IN (SELECT id FROM playback_rollup_pending ORDER BY id LIMIT $1)
  RETURNING tenant_id, session_id, watched, country, device, created_at
),
bs AS (
  SELECT tenant_id, session_id, max(created_at) AS last_at, max(watched) AS watched FROM batch GROUP BY 1, 2
),
old_s AS (
  SELECT s.tenant_id, s.last_at, s.watched FROM playback_sessions s JOIN bs USING (tenant_id, session_id)
),
new_s AS (
  INSERT INTO playback_sessions AS s (tenant_id, session_id, last_at, watched)
  SELECT tenant_id, session_id, last_at, watched FROM bs
  ON CONFLICT (tenant_id, session_id) DO UPDATE
    SET last_at = greatest(s.last_at, excluded.last_at), watched = greatest(s.watched, excluded.watched)
  RETURNING s.tenant_id, s.last_at, s.watched
),
tenant_days AS (
  INSERT INTO playback_tenant_days AS d (day, tenant_id, sessions, watched)
  SELECT day, tenant_id, sum(n), sum(w) FROM (
    SELECT date_trunc('day', last_at) AS day, tenant_id, -1 AS n, -watched AS w FROM old_s
    UNION ALL
    SELECT date_trunc('day', last_at), tenant_id, 1, watched FROM new_s
  ) x
  GROUP BY 1, 2
  ON CONFLICT (day, tenant_id) DO UPDATE
    SET sessions = d.sessions + excluded.sessions, watched = d.watched + excluded.watched
),
bd AS (
  SELECT b.session_id, v.dim, v.key, max(b.created_at) AS last_at
  FROM batch b CROSS JOIN LATERAL (VALUES ('country', b.country), ('device', b.device)) AS v(dim, key)
  WHERE v.key <> ''
  GROUP BY 1, 2, 3
),
old_d AS (
  SELECT s.dim, s.key, s.last_at FROM playback_session_dims s JOIN bd USING (session_id, dim, key)
),
new_d AS (
  INSERT INTO playback_session_dims AS s (session_id, dim, key, last_at)
  SELECT session_id, dim, key, last_at FROM bd
  ON CONFLICT (session_id, dim, key) DO UPDATE SET last_at = greatest(s.last_at, excluded.last_at)
  RETURNING s.dim, s.key, s.last_at
),
dim_days AS (
  INSERT INTO playback_dim_days AS d (dim, day, key, sessions)
  SELECT dim, day, key, sum(n) FROM (
    SELECT dim, date_trunc('day', last_at) AS day, key, -1 AS n FROM old_d
    UNION ALL
    SELECT dim, date_trunc('day', last_at), key, 1 FROM new_d
  ) x
  GROUP BY 1, 2, 3
  ON CONFLICT (dim, day, key) DO UPDATE SET sessions = d.sessions + excluded.sessions
),
session_days AS (
  INSERT INTO playback_session_days (day, session_id)
  SELECT DISTINCT date_trunc('day', created_at), session_id FROM batch
  ON CONFLICT DO NOTHING
  RETURNING day
),
days AS (
  INSERT INTO playback_days AS d (day, sessions)
  SELECT day, count(*) FROM session_days GROUP BY day
  ON CONFLICT (day) DO UPDATE SET sessions = d.sessions + excluded.sessions
)
SELECT count(*)::bigint FROM batch;

-- name: PrunePlaybackRollups :exec
-- Entries no report window (365 days at most) can reach any more. The
-- per-day session pairs only stop a late event from counting twice: events
-- carry their insert time, so two days are plenty.
WITH s AS (DELETE FROM playback_sessions WHERE last_at < now() - interval '367 days'),
td AS (DELETE FROM playback_tenant_days WHERE day < now() - interval '367 days'),
sd AS (DELETE FROM playback_session_dims WHERE dim IN ('country', 'device') AND last_at < now() - interval '367 days'),
dd AS (DELETE FROM playback_dim_days WHERE dim IN ('country', 'device') AND day < now() - interval '367 days'),
p AS (DELETE FROM playback_session_days WHERE day < now() - interval '3 days')
DELETE FROM playback_days WHERE day < now() - interval '367 days';
