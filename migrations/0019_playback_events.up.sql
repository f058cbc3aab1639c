CREATE TABLE IF NOT EXISTS playback_events (
  id bigserial PRIMARY KEY,
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  asset_id uuid NOT NULL,
  session_id uuid NOT NULL,
  position double precision NOT NULL DEFAULT 0,
  watched double precision NOT NULL DEFAULT 0,
  rebuffers integer NOT NULL DEFAULT 0,
  startup_ms integer NOT NULL DEFAULT 0,
  error text NOT NULL DEFAULT '',
  country text NOT NULL DEFAULT '',
  device text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_playback_events_tenant_asset ON playback_events (tenant_id, asset_id, created_at);
CREATE INDEX IF NOT EXISTS idx_playback_events_session ON playback_events (session_id);
ALTER TABLE playback_events ENABLE ROW LEVEL SECURITY;
ALTER TABLE playback_events FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_playback_events ON playback_events;
CREATE POLICY tenant_isolation_playback_events ON playback_events FOR ALL
  USING (tenant_id = current_setting('app.current_tenant', true)::uuid)
  WITH CHECK (tenant_id = current_setting('app.current_tenant', true)::uuid);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON playback_events TO vostrel_app;
    GRANT USAGE, SELECT ON SEQUENCE playback_events_id_seq TO vostrel_app;
  END IF;
END $$;
