CREATE EXTENSION IF NOT EXISTS pgcrypto;
ALTER TABLE stream_keys ADD COLUMN IF NOT EXISTS key_hash text NOT NULL DEFAULT '';
ALTER TABLE stream_keys ADD COLUMN IF NOT EXISTS key_prefix text NOT NULL DEFAULT '';
-- Keys issued before this version keep working: hash them in place.
UPDATE stream_keys
   SET key_hash = encode(digest(key, 'sha256'), 'hex'),
       key_prefix = left(key, 13)
 WHERE key_hash = '';
CREATE INDEX IF NOT EXISTS idx_stream_keys_prefix ON stream_keys (key_prefix);
DROP INDEX IF EXISTS idx_stream_keys_key;
ALTER TABLE stream_keys DROP COLUMN IF EXISTS key;
CREATE UNIQUE INDEX IF NOT EXISTS idx_stream_keys_hash ON stream_keys (key_hash);
