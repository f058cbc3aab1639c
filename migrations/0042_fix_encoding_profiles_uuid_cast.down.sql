DROP POLICY IF EXISTS tenant_read_encoding_profiles ON encoding_profiles;
CREATE POLICY tenant_read_encoding_profiles ON encoding_profiles FOR SELECT
  USING (tenant_id IS NULL OR tenant_id = current_setting('app.current_tenant', true)::uuid);
DROP POLICY IF EXISTS tenant_write_encoding_profiles ON encoding_profiles;
CREATE POLICY tenant_write_encoding_profiles ON encoding_profiles FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
