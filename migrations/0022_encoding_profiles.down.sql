ALTER TABLE jobs DROP COLUMN IF EXISTS profile_id;
DROP TABLE IF EXISTS encoding_profiles;
