CREATE TABLE payment_requests (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  requested_plan text NOT NULL,
  method text NOT NULL,
  sender_number text NOT NULL DEFAULT '',
  txn_id text NOT NULL DEFAULT '',
  amount bigint NOT NULL DEFAULT 0,
  status text NOT NULL DEFAULT 'pending',
  decided_by uuid,
  decided_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_payment_requests_tenant ON payment_requests (tenant_id);
CREATE INDEX idx_payment_requests_status ON payment_requests (tenant_id, status);
ALTER TABLE payment_requests ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_payment_requests ON payment_requests FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON payment_requests TO vostrel_app;
  END IF;
END $$;
