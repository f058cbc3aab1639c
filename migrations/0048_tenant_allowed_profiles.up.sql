CREATE TABLE IF NOT EXISTS tenant_allowed_profiles (
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  profile_id uuid NOT NULL REFERENCES encoding_profiles(id) ON DELETE CASCADE,
  PRIMARY KEY (tenant_id, profile_id)
);
CREATE INDEX IF NOT EXISTS idx_tenant_allowed_profiles ON tenant_allowed_profiles (tenant_id);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, DELETE ON tenant_allowed_profiles TO vostrel_app;
  END IF;
END $$;
