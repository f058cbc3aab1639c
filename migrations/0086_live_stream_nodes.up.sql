-- The live program that runs a session and when it last said the session
-- was alive: a program started again ends what it left "live".
ALTER TABLE live_streams ADD COLUMN IF NOT EXISTS ingest_node text;
ALTER TABLE live_streams ADD COLUMN IF NOT EXISTS last_seen_at timestamptz;
CREATE INDEX IF NOT EXISTS idx_live_streams_node_live ON live_streams (ingest_node) WHERE status = 'live';
