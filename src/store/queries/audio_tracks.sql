-- Audio streams found by probing the source (strict row-level security).

-- name: CreateAssetAudioTrack :one
INSERT INTO asset_audio_tracks (tenant_id, asset_id, stream_index, language, title, codec, channels)
VALUES ($1, $2, $3, $4, $5, $6, $7)
RETURNING id, tenant_id, asset_id, stream_index, language, title, codec, channels, created_at;

-- name: ListAssetAudioTracks :many
SELECT id, tenant_id, asset_id, stream_index, language, title, codec, channels, created_at
FROM asset_audio_tracks
WHERE tenant_id = $1 AND asset_id = $2
ORDER BY stream_index;

-- name: DeleteAssetAudioTracks :exec
DELETE FROM asset_audio_tracks WHERE tenant_id = $1 AND asset_id = $2;
