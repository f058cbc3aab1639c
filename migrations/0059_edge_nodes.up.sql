CREATE TABLE IF NOT EXISTS edge_nodes (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  label text NOT NULL,
  token_hash text NOT NULL UNIQUE,
  status text NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
  hostname text NOT NULL DEFAULT '',
  version text NOT NULL DEFAULT '',
  public_url text NOT NULL DEFAULT '',
  region text NOT NULL DEFAULT '',
  last_seen_at timestamptz,
  last_seen_ip text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_edge_nodes_status ON edge_nodes (status);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON edge_nodes TO vostrel_app;
  END IF;
END $$;
