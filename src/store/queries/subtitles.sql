-- WebVTT subtitle tracks (strict row-level security).

-- name: CreateSubtitle :one
INSERT INTO subtitles (id, tenant_id, asset_id, lang, label, storage_key)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, tenant_id, asset_id, lang, label, storage_key, created_at;

-- name: ListSubtitles :many
SELECT id, tenant_id, asset_id, lang, label, storage_key, created_at
FROM subtitles
WHERE tenant_id = $1 AND asset_id = $2
ORDER BY lang;

-- name: GetSubtitle :one
SELECT id, tenant_id, asset_id, lang, label, storage_key, created_at
FROM subtitles
WHERE id = $1 AND tenant_id = $2;

-- name: DeleteSubtitle :execrows
DELETE FROM subtitles WHERE id = $1 AND tenant_id = $2;
