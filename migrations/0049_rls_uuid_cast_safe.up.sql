DROP POLICY IF EXISTS tenant_isolation_asset_audio_tracks ON asset_audio_tracks;
CREATE POLICY tenant_isolation_asset_audio_tracks ON asset_audio_tracks FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_asset_keys ON asset_keys;
CREATE POLICY tenant_isolation_asset_keys ON asset_keys FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_assets ON assets;
CREATE POLICY tenant_isolation_assets ON assets FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_events ON events;
CREATE POLICY tenant_isolation_events ON events FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_jobs ON jobs;
CREATE POLICY tenant_isolation_jobs ON jobs FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_live_keys ON live_keys;
CREATE POLICY tenant_isolation_live_keys ON live_keys FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_live_streams ON live_streams;
CREATE POLICY tenant_isolation_live_streams ON live_streams FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_playback_events ON playback_events;
CREATE POLICY tenant_isolation_playback_events ON playback_events FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_rendition_outputs ON rendition_outputs;
CREATE POLICY tenant_isolation_rendition_outputs ON rendition_outputs FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_stream_keys ON stream_keys;
CREATE POLICY tenant_isolation_stream_keys ON stream_keys FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_subtitles ON subtitles;
CREATE POLICY tenant_isolation_subtitles ON subtitles FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_uploaded_audio_tracks ON uploaded_audio_tracks;
CREATE POLICY tenant_isolation_uploaded_audio_tracks ON uploaded_audio_tracks FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_webhooks ON webhooks;
CREATE POLICY tenant_isolation_webhooks ON webhooks FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_api_keys ON api_keys;
CREATE POLICY tenant_isolation_api_keys ON api_keys FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS invoices_tenant_isolation ON invoices;
CREATE POLICY invoices_tenant_isolation ON invoices FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_payment_requests ON payment_requests;
CREATE POLICY tenant_isolation_payment_requests ON payment_requests FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS subscriptions_tenant_isolation ON subscriptions;
CREATE POLICY subscriptions_tenant_isolation ON subscriptions FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_tenant_plans ON tenant_plans;
CREATE POLICY tenant_isolation_tenant_plans ON tenant_plans FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_usage_records ON usage_records;
CREATE POLICY tenant_isolation_usage_records ON usage_records FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DROP POLICY IF EXISTS tenant_isolation_deliveries ON webhook_deliveries;
CREATE POLICY tenant_isolation_deliveries ON webhook_deliveries FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
