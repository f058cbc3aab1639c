CREATE TABLE live_streams (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  stream_key_id uuid NOT NULL REFERENCES stream_keys(id) ON DELETE CASCADE,
  status text NOT NULL DEFAULT 'live',
  started_at timestamptz NOT NULL DEFAULT now(),
  ended_at timestamptz
);
CREATE INDEX idx_live_streams_tenant ON live_streams (tenant_id);
CREATE INDEX idx_live_streams_key ON live_streams (stream_key_id);
ALTER TABLE live_streams ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_live_streams ON live_streams FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON live_streams TO vostrel_app;
  END IF;
END $$;
