DROP POLICY IF EXISTS tenant_isolation_tenant_plans ON tenant_plans;
CREATE POLICY tenant_isolation_tenant_plans ON tenant_plans FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DROP TABLE IF EXISTS plan_catalog;
