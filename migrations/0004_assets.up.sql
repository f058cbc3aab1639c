CREATE TABLE assets (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  name text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'created' CHECK (status IN ('created', 'uploading', 'pulling', 'probing', 'ready', 'failed')),
  source_key text NOT NULL DEFAULT '',
  error text NOT NULL DEFAULT '',
  duration_secs double precision,
  size_bytes bigint,
  width integer,
  height integer,
  video_codec text NOT NULL DEFAULT '',
  audio_codec text NOT NULL DEFAULT '',
  metadata jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_assets_tenant ON assets (tenant_id);
CREATE INDEX idx_assets_tenant_status ON assets (tenant_id, status);
ALTER TABLE assets ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_assets ON assets FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON assets TO vostrel_app;
  END IF;
END $$;
