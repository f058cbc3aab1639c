DROP INDEX IF EXISTS uq_assets_global_slug;
