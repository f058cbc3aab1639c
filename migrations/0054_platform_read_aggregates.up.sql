DROP POLICY IF EXISTS tenant_isolation_assets ON assets;
CREATE POLICY tenant_isolation_assets ON assets FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_rendition_outputs ON rendition_outputs;
CREATE POLICY tenant_isolation_rendition_outputs ON rendition_outputs FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_jobs ON jobs;
CREATE POLICY tenant_isolation_jobs ON jobs FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_playback_events ON playback_events;
CREATE POLICY tenant_isolation_playback_events ON playback_events FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
