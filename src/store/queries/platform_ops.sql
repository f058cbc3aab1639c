-- Operator writes that must happen in one statement.

-- name: ReplaceTenantAllowedProfilesKnown :exec
-- The whole allow-list in one statement, keeping only ids of existing
-- profiles (others are skipped, not refused); a tenant that does not exist
-- gets nothing stored. A failure leaves the old list: an empty list would
-- mean every profile.
WITH wanted AS (
  SELECT DISTINCT p.id
  FROM encoding_profiles p
  WHERE p.id = ANY ($2::uuid[]) AND EXISTS (SELECT 1 FROM tenants t WHERE t.id = $1)
), gone AS (
  DELETE FROM tenant_allowed_profiles
  WHERE tenant_id = $1 AND profile_id NOT IN (SELECT id FROM wanted)
)
INSERT INTO tenant_allowed_profiles (tenant_id, profile_id)
SELECT $1::uuid, id FROM wanted
ON CONFLICT DO NOTHING;
