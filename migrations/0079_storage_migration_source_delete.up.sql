-- After a move the source copy is kept until every cached route and storage
-- grant naming the old node has run out; the poller deletes it then.
ALTER TABLE storage_migrations ADD COLUMN IF NOT EXISTS source_delete_after TIMESTAMPTZ;
ALTER TABLE storage_migrations ADD COLUMN IF NOT EXISTS source_deleted_at TIMESTAMPTZ;
CREATE INDEX IF NOT EXISTS idx_storage_migrations_source_delete
  ON storage_migrations (source_delete_after)
  WHERE status = 'done' AND source_deleted_at IS NULL;
