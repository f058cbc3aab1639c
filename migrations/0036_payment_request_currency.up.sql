ALTER TABLE payment_requests ADD COLUMN IF NOT EXISTS currency text NOT NULL DEFAULT 'USD';
DROP POLICY IF EXISTS tenant_isolation_payment_requests ON payment_requests;
CREATE POLICY tenant_isolation_payment_requests ON payment_requests FOR ALL
  USING (current_setting('app.current_tenant', true) = '' OR tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (current_setting('app.current_tenant', true) = '' OR tenant_id = current_setting('app.current_tenant', true)::uuid);
