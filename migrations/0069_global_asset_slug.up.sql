CREATE UNIQUE INDEX IF NOT EXISTS uq_assets_global_slug ON assets (slug) WHERE slug <> '';
