ALTER TABLE storage_migrations DROP COLUMN IF EXISTS progress_at;
