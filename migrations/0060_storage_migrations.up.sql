CREATE TABLE IF NOT EXISTS storage_migrations (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  asset_id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  src_node_id uuid NOT NULL,
  dst_node_id uuid NOT NULL,
  status text NOT NULL DEFAULT 'queued'
    CHECK (status IN ('queued', 'copying', 'verifying', 'done', 'failed', 'canceled')),
  total_bytes bigint NOT NULL DEFAULT 0,
  files_total integer NOT NULL DEFAULT 0,
  files_done integer NOT NULL DEFAULT 0,
  error text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  started_at timestamptz,
  finished_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_storage_migrations_status ON storage_migrations (status);
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON storage_migrations TO vostrel_app;
  END IF;
END $$;
