-- Separately uploaded audio tracks (strict row-level security).

-- name: CreateUploadedAudioTrack :one
INSERT INTO uploaded_audio_tracks (id, tenant_id, asset_id, lang, label, source_key, status)
VALUES ($1, $2, $3, $4, $5, $6, 'pending')
RETURNING id, tenant_id, asset_id, lang, label, source_key, status, error, created_at;

-- name: GetUploadedAudioTrack :one
SELECT id, tenant_id, asset_id, lang, label, source_key, status, error, created_at
FROM uploaded_audio_tracks
WHERE id = $1 AND tenant_id = $2;

-- name: ListUploadedAudioTracks :many
SELECT id, tenant_id, asset_id, lang, label, source_key, status, error, created_at
FROM uploaded_audio_tracks
WHERE tenant_id = $1 AND asset_id = $2
ORDER BY created_at ASC;

-- name: ListReadyUploadedAudioTracks :many
SELECT id, tenant_id, asset_id, lang, label, source_key, status, error, created_at
FROM uploaded_audio_tracks
WHERE tenant_id = $1 AND asset_id = $2 AND status = 'ready'
ORDER BY created_at ASC;

-- name: SetUploadedAudioTrackStatus :exec
UPDATE uploaded_audio_tracks SET status = $3, error = $4 WHERE id = $1 AND tenant_id = $2;

-- name: DeleteUploadedAudioTrack :exec
DELETE FROM uploaded_audio_tracks WHERE id = $1 AND tenant_id = $2;
