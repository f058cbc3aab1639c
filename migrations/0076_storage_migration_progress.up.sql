-- The stale-move reaper measures silence from the last sign of life of a
-- move (claim, progress report, phase change) instead of from its claim,
-- so a long move that keeps reporting is not failed while still copying.
ALTER TABLE storage_migrations ADD COLUMN IF NOT EXISTS progress_at TIMESTAMPTZ;
UPDATE storage_migrations SET progress_at = started_at WHERE progress_at IS NULL AND started_at IS NOT NULL;
