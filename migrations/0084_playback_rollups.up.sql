-- Roll-ups of playback events for the operator reports, so a report reads a
-- few thousand rows instead of every event of its window.
--
-- Each inserted event is also queued in playback_rollup_pending (a statement
-- trigger, so bulk inserts cost one extra insert). RollupPlaybackEvents moves
-- queued events into the roll-ups, one writer at a time; the API runs it every
-- few seconds and before computing a report.
--
-- A rolling window [now - N days, now] ends now, so a session has an event in
-- it exactly when its last event lies in it. The window-wide tables therefore
-- count each session (per tenant, per country, per device) once, on the day
-- of its last event, and keep that last time; the report adds whole days
-- after the window's first day from the day tables and reads that first,
-- partial day from the per-session rows. playback_days counts distinct
-- sessions per calendar day, playback_session_days remembering which pairs
-- were counted (only recent days are needed: events carry their insert time).
-- Days are cut in the time zone of the session that runs the roll-up.
CREATE TABLE IF NOT EXISTS playback_rollup_pending (
  id bigint PRIMARY KEY,
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  session_id uuid NOT NULL,
  watched double precision NOT NULL,
  country text NOT NULL,
  device text NOT NULL,
  created_at timestamptz NOT NULL
);

-- Per tenant and session: its last event and largest watched value (watched
-- is cumulative within a session).
CREATE TABLE IF NOT EXISTS playback_sessions (
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  session_id uuid NOT NULL,
  last_at timestamptz NOT NULL,
  watched double precision NOT NULL,
  PRIMARY KEY (tenant_id, session_id)
);
CREATE INDEX IF NOT EXISTS idx_playback_sessions_last ON playback_sessions (last_at) INCLUDE (tenant_id, watched);

-- Sessions whose last event fell on day, with their watched values.
CREATE TABLE IF NOT EXISTS playback_tenant_days (
  day timestamptz NOT NULL,
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  sessions bigint NOT NULL,
  watched double precision NOT NULL,
  PRIMARY KEY (day, tenant_id)
);

-- Per session and non-empty country or device (dim 'country' or 'device').
CREATE TABLE IF NOT EXISTS playback_session_dims (
  session_id uuid NOT NULL,
  dim text NOT NULL,
  key text NOT NULL,
  last_at timestamptz NOT NULL,
  PRIMARY KEY (session_id, dim, key)
);
CREATE INDEX IF NOT EXISTS idx_playback_session_dims_last ON playback_session_dims (dim, last_at) INCLUDE (key);

CREATE TABLE IF NOT EXISTS playback_dim_days (
  dim text NOT NULL,
  day timestamptz NOT NULL,
  key text NOT NULL,
  sessions bigint NOT NULL,
  PRIMARY KEY (dim, day, key)
);

CREATE TABLE IF NOT EXISTS playback_session_days (
  day timestamptz NOT NULL,
  session_id uuid NOT NULL,
  PRIMARY KEY (day, session_id)
);

CREATE TABLE IF NOT EXISTS playback_days (
  day timestamptz PRIMARY KEY,
  sessions bigint NOT NULL
);

-- The tables with a tenant follow playback_events: a tenant sees its own rows,
-- the platform path (no tenant set) every row.
DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['playback_rollup_pending', 'playback_sessions', 'playback_tenant_days'] LOOP
    EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('ALTER TABLE %I FORCE ROW LEVEL SECURITY', t);
    EXECUTE format('DROP POLICY IF EXISTS tenant_isolation_%s ON %I', t, t);
    EXECUTE format($p$CREATE POLICY tenant_isolation_%s ON %I FOR ALL
      USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
      WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))$p$,
      t, t);
  END LOOP;
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON playback_rollup_pending, playback_sessions, playback_tenant_days,
      playback_session_dims, playback_dim_days, playback_session_days, playback_days TO vostrel_app;
  END IF;
END $$;

CREATE OR REPLACE FUNCTION playback_events_queue_rollup() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO playback_rollup_pending (id, tenant_id, session_id, watched, country, device, created_at)
  SELECT id, tenant_id, session_id, watched, country, device, created_at FROM inserted;
  RETURN NULL;
END $$;
DROP TRIGGER IF EXISTS playback_events_queue_rollup ON playback_events;
CREATE TRIGGER playback_events_queue_rollup AFTER INSERT ON playback_events
  REFERENCING NEW TABLE AS inserted FOR EACH STATEMENT EXECUTE FUNCTION playback_events_queue_rollup();

-- The events recorded so far wait for their first roll-up.
INSERT INTO playback_rollup_pending (id, tenant_id, session_id, watched, country, device, created_at)
SELECT id, tenant_id, session_id, watched, country, device, created_at FROM playback_events
ON CONFLICT (id) DO NOTHING;
