ALTER TABLE store_files DROP COLUMN IF EXISTS object_key;
DROP INDEX IF EXISTS idx_assets_parent;
ALTER TABLE assets DROP COLUMN IF EXISTS parent_asset_id;
