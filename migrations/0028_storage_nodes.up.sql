CREATE TABLE IF NOT EXISTS storage_nodes (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  label text NOT NULL,
  kind text NOT NULL DEFAULT 'agent' CHECK (kind IN ('agent', 's3', 'local')),
  url text NOT NULL DEFAULT '',
  client_cert text NOT NULL DEFAULT '',
  client_key text NOT NULL DEFAULT '',
  ca_cert text NOT NULL DEFAULT '',
  s3_bucket text NOT NULL DEFAULT '',
  s3_region text NOT NULL DEFAULT '',
  s3_endpoint text NOT NULL DEFAULT '',
  s3_access_key text NOT NULL DEFAULT '',
  s3_secret_key text NOT NULL DEFAULT '',
  accept_writes boolean NOT NULL DEFAULT true,
  healthy boolean NOT NULL DEFAULT false,
  disk_total bigint NOT NULL DEFAULT 0,
  disk_used bigint NOT NULL DEFAULT 0,
  disk_free bigint NOT NULL DEFAULT 0,
  last_health_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS platform_settings (
  key text PRIMARY KEY,
  value text NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS tenant_storage_pin (
  tenant_id uuid PRIMARY KEY REFERENCES tenants(id) ON DELETE CASCADE,
  storage_node_id uuid NOT NULL REFERENCES storage_nodes(id)
);

CREATE TABLE IF NOT EXISTS platform_ca (
  id integer PRIMARY KEY DEFAULT 1 CHECK (id = 1),
  cert text NOT NULL,
  key text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

ALTER TABLE assets ADD COLUMN IF NOT EXISTS storage_node_id uuid;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'assets_storage_node_id_fkey'
                 AND conrelid = 'public.assets'::regclass) THEN
    ALTER TABLE assets ADD CONSTRAINT assets_storage_node_id_fkey FOREIGN KEY (storage_node_id) REFERENCES storage_nodes(id);
  END IF;
END $$;
ALTER TABLE live_streams ADD COLUMN IF NOT EXISTS storage_node_id uuid;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'live_streams_storage_node_id_fkey'
                 AND conrelid = 'public.live_streams'::regclass) THEN
    ALTER TABLE live_streams ADD CONSTRAINT live_streams_storage_node_id_fkey FOREIGN KEY (storage_node_id) REFERENCES storage_nodes(id);
  END IF;
END $$;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON storage_nodes TO vostrel_app;
  END IF;
END $$;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON platform_settings TO vostrel_app;
  END IF;
END $$;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON tenant_storage_pin TO vostrel_app;
  END IF;
END $$;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON platform_ca TO vostrel_app;
  END IF;
END $$;
