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
-- One pass over each table (assets is the large one).
WITH t AS (
  SELECT count(*) FILTER (WHERE status <> 'deleted') AS n, count(*) FILTER (WHERE status = 'active') AS active
  FROM tenants
), u AS (
  SELECT count(*) AS n, count(*) FILTER (WHERE last_seen_at >= now() - interval '7 days') AS active FROM users
), a AS (
  SELECT count(*) AS n, coalesce(sum(size_bytes), 0) AS bytes FROM assets
)
SELECT t.n::bigint AS tenants, t.active::bigint AS active_tenants, u.n::bigint AS users,
       u.active::bigint AS active_users, a.n::bigint AS assets, (SELECT count(*) FROM jobs)::bigint AS jobs,
       (a.bytes + (SELECT coalesce(sum(bytes), 0) FROM rendition_outputs))::bigint AS storage_bytes
FROM t, u, a;

-- name: CountTenantsByStatus :many
SELECT status AS key, count(*)::bigint AS count FROM tenants GROUP BY status ORDER BY 2 DESC;

-- name: CountUsersByRole :many
SELECT role AS key, count(*)::bigint AS count FROM users GROUP BY role ORDER BY 2 DESC;

-- name: CountAssetsByStatus :many
SELECT status AS key, count(*)::bigint AS count FROM stream_videos GROUP BY status ORDER BY 2 DESC;

-- name: CountJobsByStatus :many
SELECT status AS key, count(*)::bigint AS count FROM jobs GROUP BY status ORDER BY 2 DESC;

-- name: TenantSignupsTimeseries :many
SELECT date_trunc('day', created_at) AS day, count(*)::bigint AS count
FROM tenants
WHERE created_at >= now() - make_interval(days => $1)
GROUP BY 1
ORDER BY 1;

-- name: PlaysTimeseries :many
SELECT date_trunc('day', created_at) AS day, count(DISTINCT session_id)::bigint AS plays
FROM playback_events
WHERE created_at >= now() - make_interval(days => $1)
GROUP BY 1
ORDER BY 1;

-- name: TopTenantsByPlays :many
-- watched is cumulative within a session: a session adds its largest value.
SELECT s.tenant_id, t.name AS tenant_name, count(*)::bigint AS plays,
       coalesce(sum(s.watched), 0)::double precision AS watch_seconds
FROM (
  SELECT tenant_id, session_id, max(watched) AS watched
  FROM playback_events
  WHERE created_at >= now() - make_interval(days => $1)
  GROUP BY tenant_id, session_id
) s
JOIN tenants t ON t.id = s.tenant_id
GROUP BY s.tenant_id, t.name
ORDER BY 3 DESC
LIMIT $2;

-- name: TopTenantsByStorage :many
SELECT a.tenant_id, t.name AS tenant_name, coalesce(sum(a.size_bytes), 0)::bigint AS bytes
FROM assets a
JOIN tenants t ON t.id = a.tenant_id
GROUP BY a.tenant_id, t.name
ORDER BY 3 DESC
LIMIT $1;

-- name: PlaysByCountry :many
SELECT country AS key, count(DISTINCT session_id)::bigint AS plays
FROM playback_events
WHERE created_at >= now() - make_interval(days => $1) AND country <> ''
GROUP BY country
ORDER BY 2 DESC
LIMIT 20;

-- name: PlaysByDevice :many
SELECT device AS key, count(DISTINCT session_id)::bigint AS plays
FROM playback_events
WHERE created_at >= now() - make_interval(days => $1) AND device <> ''
GROUP BY device
ORDER BY 2 DESC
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
