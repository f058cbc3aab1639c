CREATE TABLE IF NOT EXISTS asset_folders (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
  parent_id uuid REFERENCES asset_folders(id) ON DELETE CASCADE,
  name text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_asset_folders_tenant ON asset_folders (tenant_id);
CREATE INDEX IF NOT EXISTS idx_asset_folders_parent ON asset_folders (tenant_id, parent_id);
ALTER TABLE asset_folders ENABLE ROW LEVEL SECURITY;
ALTER TABLE asset_folders FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation_asset_folders ON asset_folders;
CREATE POLICY tenant_isolation_asset_folders ON asset_folders FOR ALL
  USING (tenant_id::text = current_setting('app.current_tenant', true))
  WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vostrel_app') THEN
    GRANT SELECT, INSERT, UPDATE, DELETE ON asset_folders TO vostrel_app;
  END IF;
END $$;

ALTER TABLE assets ADD COLUMN IF NOT EXISTS folder_id uuid;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'assets_folder_id_fkey'
                 AND conrelid = 'public.assets'::regclass) THEN
    ALTER TABLE assets ADD CONSTRAINT assets_folder_id_fkey FOREIGN KEY (folder_id) REFERENCES asset_folders(id) ON DELETE SET NULL;
  END IF;
END $$;

ALTER TABLE assets ADD COLUMN IF NOT EXISTS slug text NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN IF NOT EXISTS enabled boolean NOT NULL DEFAULT true;
CREATE INDEX IF NOT EXISTS idx_assets_folder ON assets (tenant_id, folder_id);
CREATE UNIQUE INDEX IF NOT EXISTS uq_assets_tenant_slug ON assets (tenant_id, slug) WHERE slug <> '';
