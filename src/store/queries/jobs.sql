-- Transcode and audio jobs (platform-relaxed row-level security).

-- name: CreateJob :one
INSERT INTO jobs (tenant_id, asset_id, type, status, preset, profile_id, audio_track_id)
VALUES ($1, $2, $3, $4, $5, $6, $7)
RETURNING id, tenant_id, asset_id, type, status, progress, preset, output_key, error, attempts, created_at,
          updated_at, profile_id, audio_track_id;

-- name: GetJob :one
SELECT id, tenant_id, asset_id, type, status, progress, preset, output_key, error, attempts, created_at,
       updated_at, profile_id, audio_track_id
FROM jobs
WHERE id = $1 AND tenant_id = $2;

-- name: ListJobs :many
-- With the asset's name, which the job list shows.
SELECT j.id, j.tenant_id, j.asset_id, j.type, j.status, j.progress, j.preset, j.output_key, j.error, j.attempts,
       j.created_at, j.updated_at, j.profile_id, j.audio_track_id, coalesce(a.name, '') AS asset_name
FROM jobs j
LEFT JOIN assets a ON a.id = j.asset_id AND a.tenant_id = j.tenant_id
WHERE j.tenant_id = $1
ORDER BY j.created_at DESC
LIMIT $2 OFFSET $3;

-- name: SetJobProgress :execrows
-- Only a job that is still under way takes progress: a late report must not
-- bring a canceled, failed or completed job back to "running". No row: the
-- job has ended (canceled, failed by a takedown) and its runner should stop.
UPDATE jobs SET progress = $2, status = 'running', updated_at = now()
WHERE id = $1 AND tenant_id = $3 AND status IN ('pending', 'queued', 'running');

-- name: SetJobStatus :exec
UPDATE jobs SET status = $2, error = $3, updated_at = now() WHERE id = $1 AND tenant_id = $4;

-- name: CompleteJob :execrows
-- Only a running job completes: one canceled or failed meanwhile keeps its
-- state, and the caller rolls back what it recorded with it (usage too).
UPDATE jobs SET status = 'completed', progress = 100, output_key = $2, updated_at = now()
WHERE id = $1 AND tenant_id = $3 AND status = 'running';

-- name: FailJob :execrows
-- A job under way fails; a finished, canceled or already failed one keeps
-- its state and its error.
UPDATE jobs SET status = 'failed', error = $2, updated_at = now()
WHERE id = $1 AND tenant_id = $3 AND status IN ('pending', 'queued', 'running');

-- name: RequeueRunningJob :execrows
-- A failed attempt that will run again: only a job still running goes back
-- to "queued" with the attempt's error.
UPDATE jobs SET status = 'queued', error = $2, updated_at = now()
WHERE id = $1 AND tenant_id = $3 AND status = 'running';

-- name: FailAssetJobs :execrows
-- Every job under way for the asset fails with the reason (a takedown).
UPDATE jobs SET status = 'failed', error = $3, updated_at = now()
WHERE asset_id = $1 AND tenant_id = $2 AND status IN ('pending', 'queued', 'running');

-- name: CancelJob :exec
UPDATE jobs SET status = 'canceled', updated_at = now()
WHERE id = $1 AND tenant_id = $2 AND status IN ('pending', 'queued', 'running');

-- name: RequeueJob :one
UPDATE jobs SET status = 'queued', progress = 0, error = '', attempts = 0, updated_at = now()
WHERE id = $1 AND tenant_id = $2 AND status IN ('failed', 'canceled')
RETURNING id, tenant_id, asset_id, type, status, progress, preset, output_key, error, attempts, created_at,
          updated_at, profile_id, audio_track_id;

-- name: DeleteJob :execrows
DELETE FROM jobs WHERE id = $1 AND tenant_id = $2;

-- name: IncrJobAttempts :exec
UPDATE jobs SET attempts = attempts + 1, updated_at = now() WHERE id = $1 AND tenant_id = $2;

-- name: GetJobProfile :one
SELECT p.kind, p.renditions, p.per_title
FROM jobs j
JOIN encoding_profiles p ON p.id = j.profile_id
WHERE j.id = $1 AND j.tenant_id = $2;

-- name: StartJob :execrows
-- The claim step of every runner (worker and broker): a job is set running
-- only while it waits; a canceled or finished job changes no row and its
-- entry is dropped. $3: the entry was reclaimed from a runner that stalled,
-- so a job already running may be taken over.
UPDATE jobs SET status = 'running', error = '', updated_at = now()
WHERE id = $1 AND tenant_id = $2
  AND (status IN ('pending', 'queued') OR ($3::boolean AND status = 'running'));

-- name: CancelActiveJob :execrows
-- CancelJob reporting whether a job under way was canceled.
UPDATE jobs SET status = 'canceled', updated_at = now()
WHERE id = $1 AND tenant_id = $2 AND status IN ('pending', 'queued', 'running');

-- name: ListQueuedJobsBefore :many
-- Jobs still waiting in the queue since before $1, every tenant's (the
-- re-enqueue check runs without a tenant).
SELECT id, tenant_id, asset_id, type, status, progress, preset, output_key, error, attempts, created_at,
       updated_at, profile_id, audio_track_id
FROM jobs WHERE status = 'queued' AND updated_at < $1 ORDER BY updated_at LIMIT $2;
