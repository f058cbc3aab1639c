-- Encoding profiles: system profiles (no tenant) and tenants' own.

-- name: ListEncodingProfiles :many
SELECT id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title
FROM encoding_profiles
WHERE tenant_id IS NULL OR tenant_id = $1
ORDER BY tenant_id NULLS FIRST, name;

-- name: GetEncodingProfile :one
SELECT id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title
FROM encoding_profiles
WHERE id = $1 AND (tenant_id IS NULL OR tenant_id = $2);

-- name: CreateEncodingProfile :one
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default, per_title)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title;

-- name: UpdateEncodingProfile :one
UPDATE encoding_profiles SET name = $3, kind = $4, renditions = $5, updated_at = now()
WHERE id = $1 AND tenant_id = $2
RETURNING id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title;

-- name: DeleteEncodingProfile :exec
DELETE FROM encoding_profiles WHERE id = $1 AND tenant_id = $2;

-- name: ListSystemProfiles :many
SELECT id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title
FROM encoding_profiles
WHERE tenant_id IS NULL
ORDER BY name;

-- name: GetGlobalDefaultProfile :one
SELECT id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title
FROM encoding_profiles
WHERE tenant_id IS NULL AND is_default
LIMIT 1;

-- name: GetSystemProfile :one
SELECT id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title
FROM encoding_profiles
WHERE id = $1 AND tenant_id IS NULL;

-- name: UpdateSystemProfile :one
UPDATE encoding_profiles
SET name = $2, kind = $3, renditions = $4, is_default = $5, per_title = $6, updated_at = now()
WHERE id = $1 AND tenant_id IS NULL
RETURNING id, tenant_id, name, kind, renditions, is_default, created_at, updated_at, per_title;

-- name: DeleteSystemProfile :execrows
DELETE FROM encoding_profiles WHERE id = $1 AND tenant_id IS NULL;
