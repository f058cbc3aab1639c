-- The bytes in storage under each asset's and each live session's prefix
-- (t/<tenant>/assets/<id>/, t/<tenant>/live/<id>/), as last listed by the
-- program that wrote or deleted there, or by the API's slow re-count. A
-- tenant's storage in use is the sum of its rows. No foreign key to the
-- asset or the session: objects can outlive their row, and what is stored is
-- what counts. measured_at is when the listing began; a listing that began
-- earlier than the recorded one never replaces it.
CREATE TABLE IF NOT EXISTS stored_prefixes (
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  kind text NOT NULL CHECK (kind IN ('assets', 'live')),
  owner_id uuid NOT NULL,
  bytes bigint NOT NULL CHECK (bytes >= 0),
  measured_at timestamptz NOT NULL,
  PRIMARY KEY (tenant_id, kind, owner_id)
);
CREATE INDEX IF NOT EXISTS idx_stored_prefixes_measured ON stored_prefixes (measured_at);
ALTER TABLE stored_prefixes ENABLE ROW LEVEL SECURITY;
ALTER TABLE stored_prefixes FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_stored_prefixes ON stored_prefixes;
CREATE POLICY tenant_isolation_stored_prefixes ON stored_prefixes FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON stored_prefixes TO vostrel_app;
  END IF;
END $$;
