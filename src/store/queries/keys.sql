-- Content keys of encrypted assets (strict row-level security).

-- name: GetAssetKey :one
SELECT key_hex, iv_hex FROM asset_keys WHERE asset_id = $1 AND tenant_id = $2;

-- name: UpsertAssetKey :exec
INSERT INTO asset_keys (asset_id, tenant_id, key_hex, iv_hex)
VALUES ($1, $2, $3, $4)
ON CONFLICT (asset_id) DO UPDATE SET key_hex = EXCLUDED.key_hex, iv_hex = EXCLUDED.iv_hex;
