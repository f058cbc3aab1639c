DROP POLICY IF EXISTS system_write_encoding_profiles ON encoding_profiles;
CREATE POLICY system_write_encoding_profiles ON encoding_profiles FOR ALL
  USING (tenant_id IS NULL AND current_setting('app.current_tenant', true) = '')
  WITH CHECK (tenant_id IS NULL AND current_setting('app.current_tenant', true) = '');
DROP POLICY IF EXISTS tenant_isolation_payment_requests ON payment_requests;
CREATE POLICY tenant_isolation_payment_requests ON payment_requests FOR ALL
  USING (current_setting('app.current_tenant', true) = '' OR tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (current_setting('app.current_tenant', true) = '' OR tenant_id = current_setting('app.current_tenant', true)::uuid);
