DROP POLICY IF EXISTS tenant_isolation_audit ON audit_events;
ALTER TABLE audit_events DISABLE ROW LEVEL SECURITY;
DROP TABLE IF EXISTS webhook_deliveries;
DROP TABLE IF EXISTS webhooks;
DROP TABLE IF EXISTS events;
