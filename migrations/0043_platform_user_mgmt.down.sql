DROP POLICY IF EXISTS tenant_isolation_users ON users;
CREATE POLICY tenant_isolation_users ON users FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid);
DROP POLICY IF EXISTS tenant_isolation_audit ON audit_events;
CREATE POLICY tenant_isolation_audit ON audit_events FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid);

ALTER TABLE audit_events DROP COLUMN IF EXISTS user_agent;
ALTER TABLE users DROP COLUMN IF EXISTS last_seen_ua;
ALTER TABLE users DROP COLUMN IF EXISTS last_seen_ip;
ALTER TABLE users DROP COLUMN IF EXISTS last_seen_at;
