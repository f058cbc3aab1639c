CREATE TABLE IF NOT EXISTS subtitles (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  asset_id uuid NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  lang text NOT NULL,
  label text NOT NULL DEFAULT '',
  storage_key text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_subtitles_asset ON subtitles (tenant_id, asset_id);
ALTER TABLE subtitles ENABLE ROW LEVEL SECURITY;
ALTER TABLE subtitles FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_subtitles ON subtitles;
CREATE POLICY tenant_isolation_subtitles ON subtitles FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON subtitles TO vostrel_app;
  END IF;
END $$;
