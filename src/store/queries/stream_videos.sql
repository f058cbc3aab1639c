-- The video detail of a stream asset (platform-relaxed).

-- name: CreateStreamVideo :exec
INSERT INTO stream_videos (asset_id, tenant_id, status, source_key)
VALUES ($1, $2, $3, $4);

-- name: GetStreamVideo :one
SELECT asset_id, tenant_id, status, source_key, error, duration_secs, width, height, video_codec, audio_codec,
       metadata, poster_key, sprite_key, thumbs_vtt_key, mp4_key
FROM stream_videos
WHERE asset_id = $1 AND tenant_id = $2;

-- name: SetStreamVideoStatus :exec
UPDATE stream_videos SET status = $2, error = $3 WHERE asset_id = $1;

-- name: SetStreamVideoSourceKey :exec
UPDATE stream_videos SET source_key = $2 WHERE asset_id = $1;

-- name: SetStreamVideoProbe :exec
UPDATE stream_videos
SET status = 'ready', duration_secs = $2, width = $3, height = $4, video_codec = $5, audio_codec = $6, metadata = $7
WHERE asset_id = $1;

-- name: SetStreamVideoThumbs :exec
UPDATE stream_videos SET poster_key = $2, sprite_key = $3, thumbs_vtt_key = $4
WHERE asset_id = $1 AND tenant_id = $5;

-- name: SetStreamVideoMP4 :exec
UPDATE stream_videos SET mp4_key = $2 WHERE asset_id = $1 AND tenant_id = $3;
