-- Which video codecs a tenant may use (platform-relaxed; empty means H.264 only).

-- name: ListTenantAllowedCodecs :many
SELECT codec FROM tenant_allowed_codecs WHERE tenant_id = $1 ORDER BY codec;

-- name: SetTenantAllowedCodec :exec
INSERT INTO tenant_allowed_codecs (tenant_id, codec)
VALUES ($1, $2)
ON CONFLICT (tenant_id, codec) DO NOTHING;

-- name: ClearTenantAllowedCodecs :exec
DELETE FROM tenant_allowed_codecs WHERE tenant_id = $1;

-- name: ReplaceTenantAllowedCodecs :exec
-- The whole list in one statement, so a failed entry leaves the old list.
WITH gone AS (
  DELETE FROM tenant_allowed_codecs
  WHERE tenant_id = $1 AND NOT (codec = ANY ($2::text[]))
)
INSERT INTO tenant_allowed_codecs (tenant_id, codec)
SELECT DISTINCT $1::uuid, c FROM unnest($2::text[]) AS c
ON CONFLICT (tenant_id, codec) DO NOTHING;
