CREATE TABLE IF NOT EXISTS encoding_profiles (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid REFERENCES tenants(id) ON DELETE CASCADE,
  name text NOT NULL,
  kind text NOT NULL DEFAULT 'ladder' CHECK (kind IN ('ladder', 'passthrough')),
  renditions jsonb NOT NULL DEFAULT '[]',
  is_default boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_encoding_profiles_tenant ON encoding_profiles (tenant_id);
CREATE UNIQUE INDEX IF NOT EXISTS uq_encoding_profiles_default
  ON encoding_profiles (COALESCE(tenant_id, '00000000-0000-0000-0000-000000000000'::uuid))
  WHERE is_default;
ALTER TABLE encoding_profiles ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_read_encoding_profiles ON encoding_profiles;
CREATE POLICY tenant_read_encoding_profiles ON encoding_profiles FOR SELECT
  USING (tenant_id IS NULL OR tenant_id = current_setting('app.current_tenant', true)::uuid);
DROP POLICY IF EXISTS tenant_write_encoding_profiles ON encoding_profiles;
CREATE POLICY tenant_write_encoding_profiles ON encoding_profiles FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON encoding_profiles TO vostrel_app;
  END IF;
END $$;
-- No policy admits system rows yet, so the seed runs before FORCE binds the owner.
ALTER TABLE encoding_profiles NO FORCE ROW LEVEL SECURITY;
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Adaptive (full)', 'ladder', '[{"name": "360p", "height": 360, "video_bitrate": "800k", "audio_bitrate": "96k"}, {"name": "480p", "height": 480, "video_bitrate": "1400k", "audio_bitrate": "128k"}, {"name": "720p", "height": 720, "video_bitrate": "2800k", "audio_bitrate": "128k"}, {"name": "1080p", "height": 1080, "video_bitrate": "5000k", "audio_bitrate": "192k"}]'::jsonb, true
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Adaptive (full)');
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Up to 720p', 'ladder', '[{"name": "360p", "height": 360, "video_bitrate": "800k", "audio_bitrate": "96k"}, {"name": "480p", "height": 480, "video_bitrate": "1400k", "audio_bitrate": "128k"}, {"name": "720p", "height": 720, "video_bitrate": "2800k", "audio_bitrate": "128k"}]'::jsonb, false
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Up to 720p');
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Up to 480p', 'ladder', '[{"name": "360p", "height": 360, "video_bitrate": "800k", "audio_bitrate": "96k"}, {"name": "480p", "height": 480, "video_bitrate": "1400k", "audio_bitrate": "128k"}]'::jsonb, false
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Up to 480p');
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Low (360p)', 'ladder', '[{"name": "360p", "height": 360, "video_bitrate": "800k", "audio_bitrate": "96k"}]'::jsonb, false
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Low (360p)');
INSERT INTO encoding_profiles (tenant_id, name, kind, renditions, is_default)
SELECT NULL, 'Passthrough', 'passthrough', '[]'::jsonb, false
 WHERE NOT EXISTS (SELECT 1 FROM encoding_profiles WHERE tenant_id IS NULL AND name = 'Passthrough');
ALTER TABLE encoding_profiles FORCE ROW LEVEL SECURITY;
ALTER TABLE jobs ADD COLUMN IF NOT EXISTS profile_id uuid;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'jobs_profile_id_fkey'
                 AND conrelid = 'public.jobs'::regclass) THEN
    ALTER TABLE jobs ADD CONSTRAINT jobs_profile_id_fkey FOREIGN KEY (profile_id) REFERENCES encoding_profiles(id) ON DELETE SET NULL;
  END IF;
END $$;
