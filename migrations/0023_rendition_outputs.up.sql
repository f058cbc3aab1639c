CREATE TABLE IF NOT EXISTS rendition_outputs (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  asset_id uuid NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  name text NOT NULL,
  height integer NOT NULL DEFAULT 0,
  bytes bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_rendition_outputs_asset ON rendition_outputs (tenant_id, asset_id);
ALTER TABLE rendition_outputs ENABLE ROW LEVEL SECURITY;
ALTER TABLE rendition_outputs FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_rendition_outputs ON rendition_outputs;
CREATE POLICY tenant_isolation_rendition_outputs ON rendition_outputs FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON rendition_outputs TO vostrel_app;
  END IF;
END $$;
