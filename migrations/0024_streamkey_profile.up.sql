ALTER TABLE stream_keys ADD COLUMN IF NOT EXISTS profile_id uuid;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'stream_keys_profile_id_fkey'
                 AND conrelid = 'public.stream_keys'::regclass) THEN
    ALTER TABLE stream_keys ADD CONSTRAINT stream_keys_profile_id_fkey FOREIGN KEY (profile_id) REFERENCES encoding_profiles(id) ON DELETE SET NULL;
  END IF;
END $$;
