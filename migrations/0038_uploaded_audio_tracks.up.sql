CREATE TABLE IF NOT EXISTS uploaded_audio_tracks (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  asset_id uuid NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  lang text NOT NULL,
  label text NOT NULL DEFAULT '',
  source_key text NOT NULL,
  status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'ready', 'failed')),
  error text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_uploaded_audio_tracks_asset ON uploaded_audio_tracks (tenant_id, asset_id);
ALTER TABLE uploaded_audio_tracks ENABLE ROW LEVEL SECURITY;
ALTER TABLE uploaded_audio_tracks FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_uploaded_audio_tracks ON uploaded_audio_tracks;
CREATE POLICY tenant_isolation_uploaded_audio_tracks ON uploaded_audio_tracks FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON uploaded_audio_tracks TO vostrel_app;
  END IF;
END $$;
ALTER TABLE jobs ADD COLUMN IF NOT EXISTS audio_track_id uuid;
