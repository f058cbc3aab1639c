CREATE TABLE IF NOT EXISTS dmca_takedowns (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  asset_id uuid NOT NULL,
  asset_name text NOT NULL DEFAULT '',
  complainant text NOT NULL DEFAULT '',
  reason text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'reverted')),
  created_at timestamptz NOT NULL DEFAULT now(),
  reverted_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_dmca_takedowns_tenant ON dmca_takedowns (tenant_id);
CREATE INDEX IF NOT EXISTS idx_dmca_takedowns_asset ON dmca_takedowns (asset_id);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON dmca_takedowns TO vostrel_app;
  END IF;
END $$;
