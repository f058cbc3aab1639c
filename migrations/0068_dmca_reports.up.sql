CREATE TABLE IF NOT EXISTS dmca_reports (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  asset_id uuid NOT NULL,
  tenant_id uuid,
  asset_name text NOT NULL DEFAULT '',
  reporter text NOT NULL DEFAULT '',
  reason text NOT NULL DEFAULT '',
  reporter_ip text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'dismissed', 'actioned')),
  created_at timestamptz NOT NULL DEFAULT now(),
  handled_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_dmca_reports_status ON dmca_reports (status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_dmca_reports_asset ON dmca_reports (asset_id);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON dmca_reports TO vostrel_app;
  END IF;
END $$;
