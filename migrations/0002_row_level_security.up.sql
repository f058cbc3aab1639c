ALTER TABLE users ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_users ON users FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid);
ALTER TABLE api_keys ENABLE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation_api_keys ON api_keys FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid);
