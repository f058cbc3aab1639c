ALTER TABLE assets ADD COLUMN IF NOT EXISTS parent_asset_id uuid;
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'assets_parent_asset_id_fkey'
                 AND conrelid = 'public.assets'::regclass) THEN
    ALTER TABLE assets ADD CONSTRAINT assets_parent_asset_id_fkey FOREIGN KEY (parent_asset_id) REFERENCES assets(id) ON DELETE CASCADE;
  END IF;
END $$;

CREATE INDEX IF NOT EXISTS idx_assets_parent ON assets (parent_asset_id) WHERE parent_asset_id IS NOT NULL;
ALTER TABLE store_files ADD COLUMN IF NOT EXISTS object_key text NOT NULL DEFAULT '';
