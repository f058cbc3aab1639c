DROP POLICY IF EXISTS system_write_encoding_profiles ON encoding_profiles;
ALTER TABLE tenants DROP COLUMN IF EXISTS default_profile_id;
