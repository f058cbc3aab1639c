DROP INDEX IF EXISTS idx_storage_migrations_source_delete;
ALTER TABLE storage_migrations DROP COLUMN IF EXISTS source_deleted_at;
ALTER TABLE storage_migrations DROP COLUMN IF EXISTS source_delete_after;
