DROP INDEX IF EXISTS idx_live_streams_node_live;
ALTER TABLE live_streams DROP COLUMN IF EXISTS last_seen_at;
ALTER TABLE live_streams DROP COLUMN IF EXISTS ingest_node;
