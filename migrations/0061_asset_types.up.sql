ALTER TABLE assets ADD COLUMN IF NOT EXISTS asset_type text NOT NULL DEFAULT 'stream';
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'assets_asset_type_check'
                 AND conrelid = 'public.assets'::regclass) THEN
    ALTER TABLE assets ADD CONSTRAINT assets_asset_type_check CHECK (asset_type IN ('stream', 'store'));
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS stream_videos (
  asset_id uuid PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  status text NOT NULL DEFAULT 'created' CONSTRAINT stream_videos_status_check CHECK (status IN ('created', 'uploading', 'pulling', 'probing', 'ready', 'failed')),
  source_key text NOT NULL DEFAULT '',
  error text NOT NULL DEFAULT '',
  duration_secs double precision,
  width integer,
  height integer,
  video_codec text NOT NULL DEFAULT '',
  audio_codec text NOT NULL DEFAULT '',
  metadata jsonb NOT NULL DEFAULT '{}',
  poster_key text NOT NULL DEFAULT '',
  sprite_key text NOT NULL DEFAULT '',
  thumbs_vtt_key text NOT NULL DEFAULT '',
  mp4_key text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_stream_videos_tenant_status ON stream_videos (tenant_id, status);
ALTER TABLE stream_videos ENABLE ROW LEVEL SECURITY;
ALTER TABLE stream_videos FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_stream_videos ON stream_videos;
CREATE POLICY tenant_isolation_stream_videos ON stream_videos FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON stream_videos TO vostrel_app;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS store_files (
  asset_id uuid PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  content_type text NOT NULL DEFAULT '',
  original_filename text NOT NULL DEFAULT '',
  download_count bigint NOT NULL DEFAULT 0,
  view_count bigint NOT NULL DEFAULT 0,
  last_download_at timestamptz,
  expires_at timestamptz,
  hotlink_enabled boolean NOT NULL DEFAULT false,
  grab_enabled boolean NOT NULL DEFAULT true,
  password_hash text NOT NULL DEFAULT '',
  max_downloads bigint
);
CREATE INDEX IF NOT EXISTS idx_store_files_tenant ON store_files (tenant_id);
CREATE INDEX IF NOT EXISTS idx_store_files_expires ON store_files (expires_at) WHERE expires_at IS NOT NULL;
ALTER TABLE store_files ENABLE ROW LEVEL SECURITY;
ALTER TABLE store_files FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_store_files ON store_files;
CREATE POLICY tenant_isolation_store_files ON store_files FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON store_files TO vostrel_app;
  END IF;
END $$;

-- Move the video columns into stream_videos while they are still on assets. The assets policy
-- is platform-relaxed by now, so the migrating session sees every tenant's rows.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
              WHERE table_schema = 'public' AND table_name = 'assets' AND column_name = 'status') THEN
    INSERT INTO stream_videos (asset_id, tenant_id, status, source_key, error, duration_secs, width, height, video_codec, audio_codec, metadata, poster_key, sprite_key, thumbs_vtt_key, mp4_key)
    SELECT id, tenant_id, status, source_key, error, duration_secs, width, height, video_codec, audio_codec, metadata, poster_key, sprite_key, thumbs_vtt_key, mp4_key FROM assets WHERE asset_type = 'stream'
    ON CONFLICT (asset_id) DO NOTHING;
  END IF;
END $$;
DROP INDEX IF EXISTS idx_assets_tenant_status;
ALTER TABLE assets DROP COLUMN IF EXISTS status;
ALTER TABLE assets DROP COLUMN IF EXISTS source_key;
ALTER TABLE assets DROP COLUMN IF EXISTS error;
ALTER TABLE assets DROP COLUMN IF EXISTS duration_secs;
ALTER TABLE assets DROP COLUMN IF EXISTS width;
ALTER TABLE assets DROP COLUMN IF EXISTS height;
ALTER TABLE assets DROP COLUMN IF EXISTS video_codec;
ALTER TABLE assets DROP COLUMN IF EXISTS audio_codec;
ALTER TABLE assets DROP COLUMN IF EXISTS metadata;
ALTER TABLE assets DROP COLUMN IF EXISTS poster_key;
ALTER TABLE assets DROP COLUMN IF EXISTS sprite_key;
ALTER TABLE assets DROP COLUMN IF EXISTS thumbs_vtt_key;
ALTER TABLE assets DROP COLUMN IF EXISTS mp4_key;
