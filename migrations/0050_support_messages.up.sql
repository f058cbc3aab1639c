CREATE TABLE IF NOT EXISTS support_messages (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  sender text NOT NULL,
  author_id uuid,
  body text NOT NULL,
  read_by_admin boolean NOT NULL DEFAULT false,
  read_by_tenant boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_support_messages_tenant_time ON support_messages (tenant_id, created_at);
ALTER TABLE support_messages ENABLE ROW LEVEL SECURITY;
ALTER TABLE support_messages FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_support_messages ON support_messages;
CREATE POLICY tenant_isolation_support_messages ON support_messages FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON support_messages TO vostrel_app;
  END IF;
END $$;
