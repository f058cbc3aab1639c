CREATE TABLE stream_keys (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  name text NOT NULL DEFAULT '',
  key text NOT NULL,
  status text NOT NULL DEFAULT 'active',
  last_used_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX idx_stream_keys_key ON stream_keys (key);
CREATE INDEX idx_stream_keys_tenant ON stream_keys (tenant_id);
ALTER TABLE stream_keys ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_stream_keys ON stream_keys FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON stream_keys TO vostrel_app;
  END IF;
END $$;
