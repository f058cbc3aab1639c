-- Tenant plans (platform-relaxed) and the plan catalogue (platform table).

-- name: GetTenantPlan :one
SELECT tenant_id, plan, transcode_seconds, egress_bytes, storage_bytes, updated_at
FROM tenant_plans
WHERE tenant_id = $1;

-- name: UpsertTenantPlan :one
INSERT INTO tenant_plans (tenant_id, plan, transcode_seconds, egress_bytes, storage_bytes, updated_at)
VALUES ($1, $2, $3, $4, $5, now())
ON CONFLICT (tenant_id) DO UPDATE
SET plan = EXCLUDED.plan,
    transcode_seconds = EXCLUDED.transcode_seconds,
    egress_bytes = EXCLUDED.egress_bytes,
    storage_bytes = EXCLUDED.storage_bytes,
    updated_at = now()
RETURNING tenant_id, plan, transcode_seconds, egress_bytes, storage_bytes, updated_at;

-- name: ListAllTenantPlans :many
SELECT tenant_id, plan FROM tenant_plans;

-- name: ListPlanCatalog :many
SELECT name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived, created_at,
       updated_at, over_cap_mode, throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size,
       grab_allowed, public, kind
FROM plan_catalog
ORDER BY sort_order, name;

-- name: ListPublicPlans :many
SELECT name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived, created_at,
       updated_at, over_cap_mode, throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size,
       grab_allowed, public, kind
FROM plan_catalog
WHERE public AND NOT archived
ORDER BY sort_order, name;

-- name: GetPlanCatalog :one
SELECT name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived, created_at,
       updated_at, over_cap_mode, throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size,
       grab_allowed, public, kind
FROM plan_catalog
WHERE name = $1;

-- name: UpsertPlanCatalog :one
INSERT INTO plan_catalog (name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order,
                          archived, public, kind, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, coalesce(nullif($10::text, ''), 'store'), now())
ON CONFLICT (name) DO UPDATE
SET label = EXCLUDED.label,
    transcode_seconds = EXCLUDED.transcode_seconds,
    egress_bytes = EXCLUDED.egress_bytes,
    storage_bytes = EXCLUDED.storage_bytes,
    price_cents = EXCLUDED.price_cents,
    sort_order = EXCLUDED.sort_order,
    archived = EXCLUDED.archived,
    public = EXCLUDED.public,
    kind = EXCLUDED.kind,
    updated_at = now()
RETURNING name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived, created_at,
          updated_at, over_cap_mode, throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size,
          grab_allowed, public, kind;

-- name: UpdateStorePlanLimits :one
UPDATE plan_catalog
SET over_cap_mode = $2,
    throttle_bytes_per_sec = $3,
    store_expiry_days = $4,
    hotlink_allowed = $5,
    max_file_size = $6,
    grab_allowed = $7,
    updated_at = now()
WHERE name = $1
RETURNING name, label, transcode_seconds, egress_bytes, storage_bytes, price_cents, sort_order, archived, created_at,
          updated_at, over_cap_mode, throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size,
          grab_allowed, public, kind;

-- name: SetPlanArchived :exec
UPDATE plan_catalog SET archived = $2, updated_at = now() WHERE name = $1;

-- name: DeletePlanCatalog :execrows
DELETE FROM plan_catalog WHERE name = $1;

-- name: CountTenantsOnPlan :one
SELECT count(*)::bigint FROM tenant_plans WHERE plan = $1;

-- name: ListTenantIDsOnPlan :many
SELECT tenant_id FROM tenant_plans WHERE plan = $1;
