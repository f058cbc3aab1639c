DROP POLICY IF EXISTS tenant_read_encoding_profiles ON encoding_profiles;
CREATE POLICY tenant_read_encoding_profiles ON encoding_profiles FOR SELECT
  USING (tenant_id IS NULL OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_write_encoding_profiles ON encoding_profiles;
CREATE POLICY tenant_write_encoding_profiles ON encoding_profiles FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') <> '' AND tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') <> '' AND tenant_id::text = current_setting('app.current_tenant', true));
