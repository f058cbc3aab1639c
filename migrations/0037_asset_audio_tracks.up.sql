CREATE TABLE IF NOT EXISTS asset_audio_tracks (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  asset_id uuid NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  stream_index integer NOT NULL,
  language text NOT NULL DEFAULT '',
  title text NOT NULL DEFAULT '',
  codec text NOT NULL DEFAULT '',
  channels integer NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_asset_audio_tracks ON asset_audio_tracks (asset_id, stream_index);
ALTER TABLE asset_audio_tracks ENABLE ROW LEVEL SECURITY;
ALTER TABLE asset_audio_tracks FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_asset_audio_tracks ON asset_audio_tracks;
CREATE POLICY tenant_isolation_asset_audio_tracks ON asset_audio_tracks FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON asset_audio_tracks TO vostrel_app;
  END IF;
END $$;
