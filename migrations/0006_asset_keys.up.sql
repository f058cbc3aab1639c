CREATE TABLE asset_keys (
  asset_id uuid PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  key_hex text NOT NULL,
  iv_hex text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_asset_keys_tenant ON asset_keys (tenant_id);
ALTER TABLE asset_keys ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_asset_keys ON asset_keys FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON asset_keys TO vostrel_app;
  END IF;
END $$;
