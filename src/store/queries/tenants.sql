-- Tenants (no row-level security: every connection sees every tenant).

-- name: CreateTenant :one
INSERT INTO tenants (name, slug)
VALUES ($1, $2)
RETURNING id, name, slug, status, created_at, updated_at, capabilities, default_profile_id;

-- name: GetTenantByID :one
SELECT id, name, slug, status, created_at, updated_at, capabilities, default_profile_id
FROM tenants
WHERE id = $1;

-- name: GetTenantBySlug :one
SELECT id, name, slug, status, created_at, updated_at, capabilities, default_profile_id
FROM tenants
WHERE slug = $1;

-- name: RenameTenant :exec
UPDATE tenants SET name = $2, updated_at = now() WHERE id = $1;

-- name: SetTenantWhatsApp :exec
UPDATE tenants SET whatsapp = $2, updated_at = now() WHERE id = $1;

-- name: GetTenantWhatsApp :one
SELECT whatsapp FROM tenants WHERE id = $1;

-- name: ListAllTenants :many
SELECT id, name, slug, status, created_at, updated_at, capabilities, default_profile_id
FROM tenants
ORDER BY created_at DESC;

-- name: SetTenantStatus :execrows
UPDATE tenants SET status = $2, updated_at = now() WHERE id = $1;

-- name: GetTenantCapabilities :one
SELECT capabilities FROM tenants WHERE id = $1;

-- name: SetTenantCapabilities :exec
UPDATE tenants SET capabilities = $2, updated_at = now() WHERE id = $1;

-- name: GetTenantDefaultProfile :one
SELECT default_profile_id FROM tenants WHERE id = $1;

-- name: SetTenantDefaultProfile :execrows
UPDATE tenants SET default_profile_id = $2, updated_at = now() WHERE id = $1;
