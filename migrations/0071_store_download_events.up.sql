CREATE TABLE IF NOT EXISTS store_download_events (
  id bigserial PRIMARY KEY,
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  asset_id uuid NOT NULL,
  country text NOT NULL DEFAULT '',
  device text NOT NULL DEFAULT '',
  bytes bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_store_dl_events_tenant_asset ON store_download_events (tenant_id, asset_id, created_at);
CREATE INDEX IF NOT EXISTS idx_store_dl_events_tenant_time ON store_download_events (tenant_id, created_at);
ALTER TABLE store_download_events ENABLE ROW LEVEL SECURITY;
ALTER TABLE store_download_events FORCE ROW LEVEL SECURITY;
-- An empty setting (a pooled connection that carried a tenant before) means no tenant, not a bad uuid.
DROP POLICY IF EXISTS tenant_isolation_store_download_events ON store_download_events;
CREATE POLICY tenant_isolation_store_download_events ON store_download_events FOR ALL
  USING (tenant_id = nullif(current_setting('app.current_tenant', true), '')::uuid)
  WITH CHECK (tenant_id = nullif(current_setting('app.current_tenant', true), '')::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT ON store_download_events TO vostrel_app;
    GRANT USAGE, SELECT ON SEQUENCE store_download_events_id_seq TO vostrel_app;
  END IF;
END $$;
