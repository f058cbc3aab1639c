-- Stream keys, live sessions and their content keys (strict row-level security:
-- the publish-time look-ups run on a connection whose role bypasses it).

-- name: CreateStreamKey :one
INSERT INTO stream_keys (tenant_id, name, key_hash, key_prefix, record, profile_id)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING id, tenant_id, name, status, last_used_at, created_at, key_hash, key_prefix, record, profile_id;

-- name: ListStreamKeys :many
SELECT id, tenant_id, name, status, last_used_at, created_at, key_hash, key_prefix, record, profile_id
FROM stream_keys
WHERE tenant_id = $1
ORDER BY created_at DESC
LIMIT $2 OFFSET $3;

-- name: RevokeStreamKey :execrows
UPDATE stream_keys SET status = 'revoked' WHERE id = $1 AND tenant_id = $2;

-- name: GetStreamKeysByPrefix :many
SELECT id, tenant_id, name, status, last_used_at, created_at, key_hash, key_prefix, record, profile_id
FROM stream_keys
WHERE key_prefix = $1 AND status = 'active';

-- name: IsStreamKeyActive :one
SELECT EXISTS (SELECT 1 FROM stream_keys WHERE id = $1 AND status = 'active');

-- name: TouchStreamKey :exec
UPDATE stream_keys SET last_used_at = now() WHERE id = $1;

-- name: SetStreamKeyRecord :execrows
UPDATE stream_keys SET record = $3 WHERE id = $1 AND tenant_id = $2;

-- name: SetStreamKeyProfile :execrows
UPDATE stream_keys SET profile_id = $3 WHERE id = $1 AND tenant_id = $2;

-- name: CreateLiveStream :one
INSERT INTO live_streams (tenant_id, stream_key_id, status, started_at)
VALUES ($1, $2, 'live', now())
RETURNING id, tenant_id, stream_key_id, status, started_at, ended_at;

-- name: EndLiveStream :exec
UPDATE live_streams SET status = 'ended', ended_at = now() WHERE id = $1 AND status = 'live';

-- name: ListLiveStreams :many
SELECT id, tenant_id, stream_key_id, status, started_at, ended_at
FROM live_streams
WHERE tenant_id = $1
ORDER BY started_at DESC
LIMIT $2 OFFSET $3;

-- name: UpsertLiveKey :exec
INSERT INTO live_keys (stream_id, tenant_id, key_hex, iv_hex)
VALUES ($1, $2, $3, $4)
ON CONFLICT (stream_id) DO UPDATE SET key_hex = EXCLUDED.key_hex, iv_hex = EXCLUDED.iv_hex;

-- name: GetLiveKey :one
SELECT key_hex, iv_hex FROM live_keys WHERE stream_id = $1 AND tenant_id = $2;

-- The program that runs a session, and its liveness mark (see the live
-- supervisor's Recover). The node queries run on the administrative store.

-- name: SetLiveStreamIngestNode :exec
UPDATE live_streams SET ingest_node = $2, last_seen_at = now() WHERE id = $1;

-- name: TouchLiveStreamsOfNode :execrows
UPDATE live_streams SET last_seen_at = now() WHERE ingest_node = $1 AND status = 'live';

-- name: ListLiveStreamsOfNode :many
SELECT l.id, l.tenant_id, l.stream_key_id, l.started_at,
       greatest(l.started_at, coalesce(l.last_seen_at, l.started_at)) AS last_seen_at, k.record
FROM live_streams l JOIN stream_keys k ON k.id = l.stream_key_id
WHERE l.ingest_node = $1 AND l.status = 'live'
ORDER BY l.started_at;

-- name: EndLiveStreamAt :execrows
UPDATE live_streams SET status = 'ended', ended_at = $2 WHERE id = $1 AND status = 'live';
