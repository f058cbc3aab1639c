CREATE TABLE IF NOT EXISTS tenant_allowed_codecs (
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  codec text NOT NULL CHECK (codec IN ('h264', 'av1')),
  PRIMARY KEY (tenant_id, codec)
);
ALTER TABLE tenant_allowed_codecs ENABLE ROW LEVEL SECURITY;
ALTER TABLE tenant_allowed_codecs FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_tenant_allowed_codecs ON tenant_allowed_codecs;
CREATE POLICY tenant_isolation_tenant_allowed_codecs ON tenant_allowed_codecs FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON tenant_allowed_codecs TO vostrel_app;
  END IF;
END $$;

ALTER TABLE encoding_profiles ADD COLUMN IF NOT EXISTS per_title boolean NOT NULL DEFAULT true;
ALTER TABLE rendition_outputs ADD COLUMN IF NOT EXISTS codec text NOT NULL DEFAULT 'h264';
