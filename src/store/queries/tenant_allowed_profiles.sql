-- Which system profiles a tenant may use (no row-level security; empty means all).

-- name: ListTenantAllowedProfileIDs :many
SELECT profile_id FROM tenant_allowed_profiles WHERE tenant_id = $1 ORDER BY profile_id;

-- name: ClearTenantAllowedProfiles :exec
DELETE FROM tenant_allowed_profiles WHERE tenant_id = $1;

-- name: AddTenantAllowedProfile :exec
INSERT INTO tenant_allowed_profiles (tenant_id, profile_id)
VALUES ($1, $2)
ON CONFLICT DO NOTHING;

-- name: ReplaceTenantAllowedProfiles :exec
-- The whole list in one statement: a clear followed by separate adds could
-- stop half-way and leave the list empty, which means every profile.
WITH gone AS (
  DELETE FROM tenant_allowed_profiles
  WHERE tenant_id = $1 AND NOT (profile_id = ANY ($2::uuid[]))
)
INSERT INTO tenant_allowed_profiles (tenant_id, profile_id)
SELECT DISTINCT $1::uuid, p FROM unnest($2::uuid[]) AS p
ON CONFLICT DO NOTHING;

-- name: ListTenantVisibleProfiles :many
SELECT id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title
FROM encoding_profiles p
WHERE p.tenant_id IS NULL
  AND (NOT EXISTS (SELECT 1 FROM tenant_allowed_profiles a WHERE a.tenant_id = $1)
       OR p.id IN (SELECT a.profile_id FROM tenant_allowed_profiles a WHERE a.tenant_id = $1))
ORDER BY p.name;
