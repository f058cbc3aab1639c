CREATE TABLE IF NOT EXISTS patreon_links (
  tenant_id uuid PRIMARY KEY REFERENCES tenants(id) ON DELETE CASCADE,
  patreon_user_id text NOT NULL DEFAULT '',
  patreon_member_id text NOT NULL DEFAULT '',
  tier_id text NOT NULL DEFAULT '',
  tier_title text NOT NULL DEFAULT '',
  patron_status text NOT NULL DEFAULT '',
  access_token text NOT NULL DEFAULT '',
  refresh_token text NOT NULL DEFAULT '',
  token_expires_at timestamptz,
  last_synced_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_patreon_links_user ON patreon_links (patreon_user_id) WHERE patreon_user_id <> '';
CREATE INDEX IF NOT EXISTS idx_patreon_links_member ON patreon_links (patreon_member_id) WHERE patreon_member_id <> '';
ALTER TABLE patreon_links ENABLE ROW LEVEL SECURITY;
ALTER TABLE patreon_links FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_patreon_links ON patreon_links;
CREATE POLICY tenant_isolation_patreon_links ON patreon_links FOR ALL
  USING (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (coalesce(current_setting('app.current_tenant', true), '') = '' OR tenant_id::text = current_setting('app.current_tenant', true));
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON patreon_links TO vostrel_app;
  END IF;
END $$;
