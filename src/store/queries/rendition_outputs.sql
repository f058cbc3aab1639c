-- Produced renditions of an asset (platform-relaxed).

-- name: DeleteRenditionOutputs :exec
DELETE FROM rendition_outputs WHERE asset_id = $1 AND tenant_id = $2;

-- name: InsertRenditionOutput :exec
INSERT INTO rendition_outputs (asset_id, tenant_id, name, height, bytes, codec)
VALUES ($1, $2, $3, $4, $5, $6);

-- name: ListRenditionOutputs :many
SELECT id, asset_id, tenant_id, name, height, bytes, created_at, codec
FROM rendition_outputs
WHERE tenant_id = $1 AND asset_id = $2
ORDER BY height ASC;
