DROP POLICY IF EXISTS tenant_isolation_payment_requests ON payment_requests;
CREATE POLICY tenant_isolation_payment_requests ON payment_requests FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
ALTER TABLE payment_requests DROP COLUMN IF EXISTS currency;
