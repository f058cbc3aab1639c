CREATE TABLE IF NOT EXISTS worker_nodes (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  label text NOT NULL,
  token_hash text NOT NULL UNIQUE,
  status text NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
  hostname text NOT NULL DEFAULT '',
  os text NOT NULL DEFAULT '',
  version text NOT NULL DEFAULT '',
  encoder text NOT NULL DEFAULT '',
  gpu boolean NOT NULL DEFAULT false,
  last_seen_at timestamptz,
  last_seen_ip text NOT NULL DEFAULT '',
  jobs_done bigint NOT NULL DEFAULT 0,
  jobs_failed bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_worker_nodes_status ON worker_nodes (status);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON worker_nodes TO vostrel_app;
  END IF;
END $$;
