-- Plaintext keys cannot be recovered from their digests: the column comes back empty.
DROP INDEX IF EXISTS idx_stream_keys_hash;
DROP INDEX IF EXISTS idx_stream_keys_prefix;
ALTER TABLE stream_keys ADD COLUMN IF NOT EXISTS key text NOT NULL DEFAULT '';
CREATE UNIQUE INDEX IF NOT EXISTS idx_stream_keys_key ON stream_keys (key) WHERE key <> '';
ALTER TABLE stream_keys DROP COLUMN IF EXISTS key_prefix;
ALTER TABLE stream_keys DROP COLUMN IF EXISTS key_hash;
