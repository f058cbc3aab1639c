ALTER TABLE stream_keys DROP COLUMN IF EXISTS profile_id;
